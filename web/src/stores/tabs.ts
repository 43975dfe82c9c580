import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import type { RouteLocationNormalizedLoaded } from 'vue-router'
import { t, te } from '@/i18n'
import { KEYS, readJSON, writeJSON } from '@/utils/storage'

export interface TabMenuTexts {
  refresh: string
  pin: string
  unpin: string
  close: string
  closeOthers: string
  closeLeft: string
  closeRight: string
  closeAll: string
}

export interface Tab {
  key: string
  name: string
  title: string
  titleKey?: string
  path: string
  fullPath: string
  icon?: string
  affix: boolean
  keepAlive: boolean
  menu: TabMenuTexts
}

function menuTexts(): TabMenuTexts {
  return {
    refresh: t('tabs.refresh'),
    pin: t('tabs.pin'),
    unpin: t('tabs.unpin'),
    close: t('tabs.close'),
    closeOthers: t('tabs.closeOthers'),
    closeLeft: t('tabs.closeLeft'),
    closeRight: t('tabs.closeRight'),
    closeAll: t('tabs.closeAll'),
  }
}

export function routeTitle(meta: { title?: unknown; titleKey?: unknown }): string {
  const key = typeof meta.titleKey === 'string' ? meta.titleKey : ''
  if (key && te(key)) return t(key)
  return typeof meta.title === 'string' ? meta.title : ''
}

function readTabs(): Tab[] {
  const list = readJSON<unknown>(KEYS.tabsList, [])
  if (!Array.isArray(list)) return []
  return list.filter((x): x is Tab => !!x && typeof x === 'object' && typeof (x as Tab).key === 'string' && typeof (x as Tab).fullPath === 'string')
}

function pinnedFirst(list: Tab[]): Tab[] {
  return [...list.filter((x) => x.affix), ...list.filter((x) => !x.affix)]
}

export const useTabsStore = defineStore('tabs', () => {
  const tabs = ref<Tab[]>(pinnedFirst(readTabs()))
  const activeKey = ref('')
  const refreshingKey = ref('')
  const refreshSignal = ref(0)

  watch(tabs, (v) => writeJSON(KEYS.tabsList, v), { deep: true })

  const cachedNames = computed(() => [...new Set(tabs.value.filter((x) => x.keepAlive && x.name).map((x) => x.name))])

  function open(route: RouteLocationNormalizedLoaded) {
    if (!route.name || route.meta.hideTab) return
    const key = route.fullPath
    const meta = route.meta as { title?: string; titleKey?: string; icon?: string; keepAlive?: boolean }
    const title = routeTitle(meta) || String(route.name)
    const found = tabs.value.find((x) => x.key === key)
    if (found) {
      found.title = title
      found.menu = menuTexts()
    } else {
      tabs.value.push({
        key,
        name: String(route.name),
        title,
        titleKey: meta.titleKey,
        path: route.path,
        fullPath: route.fullPath,
        icon: meta.icon,
        affix: false,
        keepAlive: !!meta.keepAlive,
        menu: menuTexts(),
      })
    }
    activeKey.value = key
  }

  /** Removes tabs and tells which key to activate when the active one went away. */
  function removeWhere(pred: (tab: Tab, index: number) => boolean): string | null {
    const activeIndex = tabs.value.findIndex((x) => x.key === activeKey.value)
    const next = tabs.value.filter((x, i) => x.affix || !pred(x, i))
    const activeGone = activeIndex >= 0 && !next.some((x) => x.key === activeKey.value)
    tabs.value = next
    if (!activeGone) return null
    if (!next.length) return ''
    const at = next[Math.min(activeIndex, next.length - 1)]
    activeKey.value = at.key
    return at.fullPath
  }

  function close(key: string) {
    return removeWhere((x) => x.key === key)
  }
  function closeOthers(key: string) {
    const r = removeWhere((x) => x.key !== key)
    const keep = tabs.value.find((x) => x.key === key)
    if (keep && activeKey.value !== key) {
      activeKey.value = key
      return keep.fullPath
    }
    return r
  }
  function closeLeft(key: string) {
    const idx = tabs.value.findIndex((x) => x.key === key)
    return removeWhere((_x, i) => i < idx)
  }
  function closeRight(key: string) {
    const idx = tabs.value.findIndex((x) => x.key === key)
    return removeWhere((_x, i) => i > idx)
  }
  function closeAll() {
    return removeWhere(() => true)
  }

  function togglePin(key: string) {
    const tab = tabs.value.find((x) => x.key === key)
    if (!tab) return
    const rest = tabs.value.filter((x) => x.key !== key)
    tab.affix = !tab.affix
    const pinned = rest.filter((x) => x.affix)
    const others = rest.filter((x) => !x.affix)
    tabs.value = tab.affix ? [...pinned, tab, ...others] : [...pinned, tab, ...others]
  }

  function move(from: number, to: number) {
    if (from === to || from < 0 || to < 0 || from >= tabs.value.length || to >= tabs.value.length) return
    const list = [...tabs.value]
    const [t0] = list.splice(from, 1)
    list.splice(to, 0, t0)
    tabs.value = pinnedFirst(list)
  }

  function refresh(key: string) {
    refreshingKey.value = key
    refreshSignal.value++
    window.setTimeout(() => {
      if (refreshingKey.value === key) refreshingKey.value = ''
    }, 500)
  }

  function retranslate(resolveMeta: (tab: Tab) => { title?: string; titleKey?: string } | undefined) {
    for (const tab of tabs.value) {
      const meta = resolveMeta(tab) ?? { titleKey: tab.titleKey, title: tab.title }
      tab.title = routeTitle(meta) || tab.title
      tab.menu = menuTexts()
    }
  }

  function reset() {
    tabs.value = []
    activeKey.value = ''
  }

  return {
    tabs,
    activeKey,
    refreshingKey,
    refreshSignal,
    cachedNames,
    open,
    close,
    closeOthers,
    closeLeft,
    closeRight,
    closeAll,
    togglePin,
    move,
    refresh,
    retranslate,
    reset,
  }
})
