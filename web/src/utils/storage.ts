// Typed access to the values the client keeps in local storage. Every reader
// tolerates missing or damaged values and falls back to the default.

export const KEYS = {
  token: 'dorvex_token',
  refreshToken: 'dorvex_refreshToken',
  userInfo: 'dorvex_userInfo',
  loginType: 'dorvex_loginType',
  expiresAt: 'dorvex_expiresAt',
  rememberedUsername: 'rememberedUsername',
  locale: 'mirmir-locale',
  themeMode: 'theme-mode',
  themeColor: 'theme-color',
  themeRadius: 'theme-radius',
  layoutMode: 'layout-mode',
  layoutVariant: 'layout-variant',
  sidebarCollapsed: 'sidebar-collapsed',
  sidebarWidth: 'sidebar-width',
  showTabs: 'show-tabs',
  tabsFixed: 'tabs-fixed',
  tabsList: 'tabs-list',
  sidebarState: 'sidebar-state',
} as const

export const SIDEBAR_WIDTH_DEFAULT = 232
export const SIDEBAR_WIDTH_MIN = 184
export const SIDEBAR_WIDTH_MAX = 320
// An earlier default; a stored 260 was never chosen by the user.
const SIDEBAR_WIDTH_LEGACY = 260

function store(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function getItem(key: string): string | null {
  return store()?.getItem(key) ?? null
}

export function setItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value)
  } catch {
    // Quota or privacy mode: the in-memory state still works.
  }
}

export function removeItem(key: string): void {
  store()?.removeItem(key)
}

export function readString<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = getItem(key)
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback
}

export function readBool(key: string, fallback: boolean): boolean {
  const v = getItem(key)
  if (v === 'true') return true
  if (v === 'false') return false
  return fallback
}

export function readNumber(key: string, fallback: number): number {
  const v = getItem(key)
  if (v === null || v.trim() === '') return fallback
  const n = Number(v)
  return Number.isFinite(n) ? n : fallback
}

/** Parses a JSON value; a damaged value gives the fallback and, when asked, is removed. */
export function readJSON<T>(key: string, fallback: T, removeInvalid = false): T {
  const v = getItem(key)
  if (v === null) return fallback
  try {
    return JSON.parse(v) as T
  } catch {
    if (removeInvalid) removeItem(key)
    return fallback
  }
}

export function writeJSON(key: string, value: unknown): void {
  setItem(key, JSON.stringify(value))
}

export function normalizeSidebarWidth(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value)
  if (!Number.isFinite(n) || n === SIDEBAR_WIDTH_LEGACY) return SIDEBAR_WIDTH_DEFAULT
  return Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, Math.round(n)))
}
