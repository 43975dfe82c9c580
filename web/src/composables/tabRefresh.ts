import { watch } from 'vue'
import { useRoute } from 'vue-router'
import { useTabsStore } from '@/stores/tabs'

/** Runs `reload` when the tab bar announces a refresh of the page's own tab. */
export function useTabRefresh(reload: () => unknown) {
  const tabs = useTabsStore()
  const route = useRoute()
  const key = route.fullPath
  watch(
    () => tabs.refreshSignal,
    () => {
      if (tabs.refreshingKey === key) void reload()
    },
  )
}
