import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { PALETTE_NAMES, paletteByName } from './palettes'
import {
  KEYS,
  SIDEBAR_WIDTH_DEFAULT,
  normalizeSidebarWidth,
  readBool,
  readNumber,
  readString,
  setItem,
} from '@/utils/storage'

export const THEME_MODES = ['light', 'dark', 'system'] as const
export type ThemeMode = (typeof THEME_MODES)[number]
export const LAYOUT_MODES = ['sidebar', 'top-nav', 'mixed', 'double-sidebar', 'mixed-double'] as const
export type LayoutMode = (typeof LAYOUT_MODES)[number]
export const LAYOUT_VARIANTS = ['streamer', 'fixed'] as const
export type LayoutVariant = (typeof LAYOUT_VARIANTS)[number]
export const RADIUS_STEPS = [0, 0.25, 0.5, 0.75, 1]
export const DEFAULT_RADIUS = 0.625

function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches
}

export const useThemeStore = defineStore('theme', () => {
  const mode = ref<ThemeMode>(readString(KEYS.themeMode, THEME_MODES, 'system'))
  const color = ref<string>(readString(KEYS.themeColor, PALETTE_NAMES, 'blue'))
  const storedRadius = readNumber(KEYS.themeRadius, DEFAULT_RADIUS)
  const radius = ref<number>(storedRadius >= 0 && storedRadius <= 2 ? storedRadius : DEFAULT_RADIUS)
  const layoutMode = ref<LayoutMode>(readString(KEYS.layoutMode, LAYOUT_MODES, 'sidebar'))
  const layoutVariant = ref<LayoutVariant>(readString(KEYS.layoutVariant, LAYOUT_VARIANTS, 'streamer'))
  const sidebarCollapsed = ref<boolean>(readBool(KEYS.sidebarCollapsed, false))
  const sidebarWidth = ref<number>(normalizeSidebarWidth(readNumber(KEYS.sidebarWidth, SIDEBAR_WIDTH_DEFAULT)))
  const showTabs = ref<boolean>(readBool(KEYS.showTabs, true))
  const tabsFixed = ref<boolean>(readBool(KEYS.tabsFixed, true))
  const systemDark = ref<boolean>(systemPrefersDark())

  const isDark = computed(() => (mode.value === 'system' ? systemDark.value : mode.value === 'dark'))

  watch(mode, (v) => setItem(KEYS.themeMode, v))
  watch(color, (v) => setItem(KEYS.themeColor, v))
  watch(radius, (v) => setItem(KEYS.themeRadius, String(v)))
  watch(layoutMode, (v) => setItem(KEYS.layoutMode, v))
  watch(layoutVariant, (v) => setItem(KEYS.layoutVariant, v))
  watch(sidebarCollapsed, (v) => setItem(KEYS.sidebarCollapsed, String(v)))
  watch(sidebarWidth, (v) => {
    const n = normalizeSidebarWidth(v)
    if (n !== v) sidebarWidth.value = n
    else setItem(KEYS.sidebarWidth, String(v))
  })
  watch(showTabs, (v) => setItem(KEYS.showTabs, String(v)))
  watch(tabsFixed, (v) => setItem(KEYS.tabsFixed, String(v)))

  function apply() {
    if (typeof document === 'undefined') return
    const root = document.documentElement
    root.classList.toggle('dark', isDark.value)
    root.style.colorScheme = isDark.value ? 'dark' : 'light'
    const p = paletteByName(color.value)
    const c = isDark.value ? p.dark : p.light
    root.style.setProperty('--primary', c.primary)
    root.style.setProperty('--primary-foreground', c.primaryForeground)
    root.style.setProperty('--accent', c.accent)
    root.style.setProperty('--accent-foreground', c.accentForeground)
    root.style.setProperty('--sidebar', c.sidebar)
    root.style.setProperty('--sidebar-accent', c.sidebarAccent)
    root.style.setProperty('--ring', c.ring)
    root.style.setProperty('--radius', `${radius.value}rem`)
  }

  let started = false
  /** Applies the theme now and on every later change, following the system preference. */
  function start() {
    apply()
    if (started) return
    started = true
    watch([isDark, color, radius], apply)
    const mq = typeof window !== 'undefined' ? window.matchMedia?.('(prefers-color-scheme: dark)') : undefined
    mq?.addEventListener?.('change', (e) => {
      systemDark.value = e.matches
    })
  }

  /** The light or dark toggle: "system" becomes the opposite of what is shown. */
  function nextMode(): ThemeMode {
    if (mode.value === 'system') return isDark.value ? 'light' : 'dark'
    return mode.value === 'dark' ? 'light' : 'dark'
  }

  async function toggle(event?: MouseEvent) {
    const target = nextMode()
    const willBeDark = target === 'dark'
    const doc = document as Document & { startViewTransition?: (cb: () => void) => { ready: Promise<void> } }
    const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches
    if (!doc.startViewTransition || reduce || willBeDark === isDark.value) {
      mode.value = target
      return
    }
    const x = event?.clientX ?? window.innerWidth / 2
    const y = event?.clientY ?? 0
    const r = Math.hypot(Math.max(x, window.innerWidth - x), Math.max(y, window.innerHeight - y))
    const t = doc.startViewTransition(() => {
      mode.value = target
      apply()
    })
    await t.ready
    document.documentElement.animate(
      { clipPath: [`circle(0px at ${x}px ${y}px)`, `circle(${r}px at ${x}px ${y}px)`] },
      { duration: 500, easing: 'ease-in-out', pseudoElement: '::view-transition-new(root)' },
    )
  }

  function resetToDefault() {
    color.value = 'blue'
    radius.value = DEFAULT_RADIUS
    layoutVariant.value = 'fixed'
    sidebarCollapsed.value = false
    sidebarWidth.value = SIDEBAR_WIDTH_DEFAULT
    showTabs.value = true
    tabsFixed.value = true
  }

  return {
    mode,
    color,
    radius,
    layoutMode,
    layoutVariant,
    sidebarCollapsed,
    sidebarWidth,
    showTabs,
    tabsFixed,
    isDark,
    start,
    apply,
    toggle,
    nextMode,
    resetToDefault,
  }
})
