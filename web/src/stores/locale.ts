import { defineStore } from 'pinia'
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { LOCALES, initialLocale, loadLocaleMessages, setI18nLocale, storeLocale, t, type LocaleCode } from '@/i18n'

export const useLocaleStore = defineStore('locale', () => {
  const current = ref<LocaleCode>(initialLocale())

  /** Loads the starting language now and the other one once the browser is idle. */
  async function start() {
    await loadLocaleMessages(current.value)
    setI18nLocale(current.value)
    const other = LOCALES.find((l) => l.code !== current.value)!.code
    const idle = (cb: () => void) =>
      typeof window.requestIdleCallback === 'function' ? window.requestIdleCallback(cb, { timeout: 2000 }) : window.setTimeout(cb, 2000)
    idle(() => void loadLocaleMessages(other).catch(() => undefined))
  }

  async function setLocale(code: LocaleCode) {
    try {
      await loadLocaleMessages(code)
      current.value = code
      setI18nLocale(code)
      storeLocale(code)
      const name = LOCALES.find((l) => l.code === code)!.name
      toast.success(t('locale.switched', { name }))
    } catch {
      toast.error(t('locale.failed'))
    }
  }

  return { current, start, setLocale }
})
