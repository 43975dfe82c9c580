import { createI18n } from 'vue-i18n'
import { KEYS, readJSON, writeJSON } from '@/utils/storage'

export const LOCALES = [
  { code: 'zh-CN', name: '简体中文' },
  { code: 'en-US', name: 'English' },
] as const
export type LocaleCode = (typeof LOCALES)[number]['code']

export function isLocale(v: unknown): v is LocaleCode {
  return v === 'zh-CN' || v === 'en-US'
}

/** The stored language, else Chinese for a Chinese browser, else English. */
export function initialLocale(): LocaleCode {
  const stored = readJSON<{ currentLocale?: unknown } | null>(KEYS.locale, null)
  if (stored && typeof stored === 'object' && isLocale(stored.currentLocale)) return stored.currentLocale
  const nav = typeof navigator !== 'undefined' ? navigator.language || '' : ''
  return nav.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US'
}

export function storeLocale(code: LocaleCode) {
  writeJSON(KEYS.locale, { currentLocale: code })
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh-CN',
  fallbackLocale: 'en-US',
  messages: {},
  missingWarn: false,
  fallbackWarn: false,
})

const loaders: Record<LocaleCode, () => Promise<{ default: Record<string, unknown> }>> = {
  'zh-CN': () => import('./locales/zh-CN'),
  'en-US': () => import('./locales/en-US'),
}
const loaded = new Set<LocaleCode>()

export async function loadLocaleMessages(code: LocaleCode): Promise<void> {
  if (loaded.has(code)) return
  const mod = await loaders[code]()
  i18n.global.setLocaleMessage(code, mod.default as never)
  loaded.add(code)
}

export function setI18nLocale(code: LocaleCode) {
  i18n.global.locale.value = code
  if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', code)
}

export function t(key: string, values?: Record<string, unknown>): string {
  return values ? i18n.global.t(key, values) : i18n.global.t(key)
}

export function te(key: string): boolean {
  return i18n.global.te(key) || i18n.global.te(key, 'en-US')
}
