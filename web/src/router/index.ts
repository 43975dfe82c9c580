import { createRouter, createWebHashHistory, type Router } from 'vue-router'
import { routes } from './routes'
import { installGuards } from './guard'

export function createAppRouter(): Router {
  const router = createRouter({
    history: createWebHashHistory(),
    routes,
    scrollBehavior: () => ({ top: 0 }),
  })
  installGuards(router)
  return router
}
