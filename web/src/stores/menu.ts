import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import type { Component } from 'vue'
import { post } from '@/api/request'
import type { MenuNode, MenuResp } from '@/api/types'
import { iconComponent } from '@/icons'
import { isHttpUrl } from '@/utils/url'

export interface MenuItem {
  id: string
  name: string
  title: string
  path: string
  redirect: string
  component: string
  icon?: Component
  iconName: string
  hidden: boolean
  order: number
  parentRoute: string
  external: boolean
  type: number
  children: MenuItem[]
}

export function toMenuItem(node: MenuNode): MenuItem {
  const meta = node.meta ?? {}
  const path = node.path || node.redirect || '/'
  const type = Number(meta.type ?? 1)
  return {
    id: node.name || node.path || '',
    name: node.name ?? '',
    title: meta.title || node.name || node.path || '',
    path,
    redirect: node.redirect ?? '',
    component: node.component ?? '',
    icon: iconComponent(meta.icon),
    iconName: meta.icon ?? '',
    hidden: meta.hidden === true,
    order: Number(meta.order ?? 0) || 0,
    parentRoute: meta.parentRoute ?? '',
    external: type === 3 || /^https?:\/\//i.test(path),
    type,
    children: (node.children ?? []).map(toMenuItem),
  }
}

/** The entries shown in navigation: hidden ones left out at every level. */
export function visibleItems(items: MenuItem[]): MenuItem[] {
  return items.filter((i) => !i.hidden).map((i) => ({ ...i, children: visibleItems(i.children) }))
}

/** The address an external entry opens; only http(s) addresses are followed. */
export function externalUrl(item: MenuItem): string | null {
  if (isHttpUrl(item.path)) return item.path.trim()
  if (isHttpUrl(item.redirect)) return item.redirect.trim()
  return null
}

export function flattenItems(items: MenuItem[], out: MenuItem[] = []): MenuItem[] {
  for (const i of items) {
    out.push(i)
    flattenItems(i.children, out)
  }
  return out
}

export const useMenuStore = defineStore('menu', () => {
  const all = shallowRef<MenuItem[]>([])
  const items = shallowRef<MenuItem[]>([])
  const loaded = ref(false)
  const loading = ref(false)
  const error = ref('')
  let pending: Promise<void> | null = null
  let generation = 0

  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    if (pending) return pending
    const gen = generation
    loading.value = true
    pending = post<MenuResp>('/sys/resource/list-menu', {})
      .then((resp) => {
        if (gen !== generation) return
        all.value = (resp?.menus ?? []).map(toMenuItem)
        items.value = visibleItems(all.value)
        error.value = ''
      })
      .catch((e: unknown) => {
        if (gen !== generation) return
        all.value = []
        items.value = []
        error.value = (e instanceof Error && e.message) || 'Menu loading failed'
      })
      .finally(() => {
        if (gen === generation) {
          loaded.value = true
          loading.value = false
          pending = null
        }
      })
    return pending
  }

  function clear() {
    generation++
    pending = null
    all.value = []
    items.value = []
    loaded.value = false
    loading.value = false
    error.value = ''
  }

  return { all, items, loaded, loading, error, load, clear }
})
