import { computed } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { externalUrl, flattenItems, useMenuStore, type MenuItem } from '@/stores/menu'
import { openExternal } from '@/utils/url'

function firstLeaf(item: MenuItem): MenuItem {
  let cur = item
  while (cur.children.length) cur = cur.children[0]
  return cur
}

function contains(item: MenuItem, path: string): boolean {
  if (item.path === path) return true
  return item.children.some((c) => contains(c, path))
}

export function useMenuNavigation() {
  const route = useRoute()
  const router = useRouter()
  const menu = useMenuStore()
  const { t, te, locale } = useI18n()

  /** Server titles in Chinese; the route's translation in the other language when there is one. */
  function titleOf(item: MenuItem): string {
    if (locale.value !== 'zh-CN' && item.name && te(`routes.${item.name}`)) return t(`routes.${item.name}`)
    return item.title
  }

  const activePath = computed(() => {
    const meta = route.meta
    if (meta.activeMenu) return meta.activeMenu
    const all = flattenItems(menu.all)
    const self = all.find((i) => i.path === route.path)
    if (self?.hidden && self.parentRoute) {
      const parent = all.find((i) => i.name === self.parentRoute)
      if (parent) return parent.path
    }
    return route.path
  })

  const activeTop = computed<MenuItem | undefined>(() => menu.items.find((i) => contains(i, activePath.value)) ?? menu.items.find((i) => activePath.value.startsWith(i.path + '/')))

  function isActive(item: MenuItem): boolean {
    return contains(item, activePath.value)
  }

  function navigate(item: MenuItem, openFirstChild = false) {
    if (item.external) {
      const url = externalUrl(item)
      if (url) openExternal(url)
      return
    }
    const target = openFirstChild && item.children.length ? firstLeaf(item) : item
    if (target.external) return navigate(target)
    if (target.path && target.path !== route.path) void router.push(target.path)
  }

  return { titleOf, activePath, activeTop, isActive, navigate, firstLeaf }
}
