import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './style.css'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import { setLoginRedirect } from './api/request'
import { useLocaleStore } from './stores/locale'
import { useThemeStore } from './stores/theme'

async function bootstrap() {
  const app = createApp(App)
  const pinia = createPinia()
  app.use(pinia)
  app.use(i18n)
  await useLocaleStore(pinia).start()
  useThemeStore(pinia).start()
  const router = createAppRouter()
  setLoginRedirect(() => {
    if (router.currentRoute.value.name !== 'Login') void router.push({ name: 'Login' })
  })
  app.use(router)
  app.mount('#app')
}

bootstrap().catch((err) => {
  console.error('Failed to initialize app:', err)
})
