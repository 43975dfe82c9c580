import { toast } from 'vue-sonner'
import type { Router, RouteLocationNormalized } from 'vue-router'
import { useMenuStore, flattenItems, type MenuItem } from '@/stores/menu'
import { useUserStore } from '@/stores/user'
import { routeTitle } from '@/stores/tabs'
import { hasView, viewLoader } from './views'

const TITLE = 'Dorvex'

export function documentTitle(to: RouteLocationNormalized): string {
  const title = routeTitle(to.meta)
  return title ? `${title} | ${TITLE}` : TITLE
}

// Menu entries that the server knows but the route table does not get a route
// under the layout; their page is the named component or the placeholder.
function addMenuRoutes(router: Router, items: MenuItem[]) {
  for (const item of flattenItems(items)) {
    if (item.external || !item.path.startsWith('/') || item.component === 'layout.base') continue
    const resolved = router.resolve(item.path)
    if (resolved.name !== 'NotFound') continue
    const name = item.name && !router.hasRoute(item.name) ? item.name : `menu:${item.path}`
    if (router.hasRoute(name)) continue
    router.addRoute('Root', {
      path: item.path,
      name,
      component: viewLoader(hasView(item.component) ? item.component : ''),
      meta: { title: item.title, titleKey: '', component: item.component, keepAlive: false },
    })
  }
}

export function installGuards(router: Router) {
  router.beforeEach(async (to) => {
    const user = useUserStore()
    const menu = useMenuStore()

    if (user.isLoggedIn && !user.isApiTokenSession) {
      if (!menu.loaded) {
        await menu.load()
        const before = router.getRoutes().length
        addMenuRoutes(router, menu.all)
        if (router.getRoutes().length !== before && to.name === 'NotFound') return to.fullPath
      }
    } else {
      menu.clear()
    }

    if (!to.meta.public && !user.isLoggedIn) {
      return { name: 'Login', query: { redirect: to.fullPath } }
    }
    if (to.name === 'Login' && user.isLoggedIn) {
      return user.isApiTokenSession ? { name: 'APITokenUsage' } : { name: 'Dashboard' }
    }
    if (user.isLoggedIn && user.isApiTokenSession && to.name !== 'APITokenUsage') {
      return { name: 'APITokenUsage' }
    }
    if (user.isLoggedIn && !user.isApiTokenSession && to.name === 'APITokenUsage') {
      return { name: 'Dashboard' }
    }
    return true
  })

  router.afterEach((to, from) => {
    document.title = documentTitle(to)
    // A message about the page just left does not belong on the next one; signing in or out
    // keeps its own ("登录成功", why the session ended).
    if (to.path !== from.path && to.name !== 'Login' && from.name !== 'Login') toast.dismiss()
  })
}
