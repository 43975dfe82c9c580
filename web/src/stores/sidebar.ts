import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { useThemeStore } from './theme'
import { KEYS, readJSON, writeJSON } from '@/utils/storage'

interface SidebarState {
  collapsed?: boolean
  size?: number
  expandedKeys?: string[]
}

// The sidebar component's own record: which groups are open, and its size.
export const useSidebarStore = defineStore('sidebar', () => {
  const stored = readJSON<SidebarState | null>(KEYS.sidebarState, null)
  const expandedKeys = ref<string[]>(Array.isArray(stored?.expandedKeys) ? stored!.expandedKeys!.filter((k) => typeof k === 'string') : [])
  const theme = useThemeStore()

  function save() {
    const w = typeof window !== 'undefined' ? window.innerWidth : 1440
    writeJSON(KEYS.sidebarState, {
      collapsed: theme.sidebarCollapsed,
      size: Math.round((theme.sidebarWidth / w) * 10000) / 100,
      expandedKeys: expandedKeys.value,
    })
  }
  watch([expandedKeys, () => theme.sidebarCollapsed, () => theme.sidebarWidth], save, { deep: true })

  function isExpanded(key: string) {
    return expandedKeys.value.includes(key)
  }
  function toggle(key: string) {
    expandedKeys.value = isExpanded(key) ? expandedKeys.value.filter((k) => k !== key) : [...expandedKeys.value, key]
  }
  function expand(key: string) {
    if (!isExpanded(key)) expandedKeys.value = [...expandedKeys.value, key]
  }
  return { expandedKeys, isExpanded, toggle, expand }
})
