/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        chunkFileNames: (info) => `assets/${info.name.replace(/\.vue_vue_type.*$/, '')}-[hash].js`,
        manualChunks(id) {
          if (!id.includes('node_modules')) return undefined
          if (id.includes('node-forge')) return 'forge'
          if (/[\\/](echarts|zrender|vue-echarts)[\\/]/.test(id)) return 'charts'
          if (id.includes('reka-ui') || id.includes('@floating-ui') || id.includes('@vueuse')) return 'ui'
          if (id.includes('vue-i18n') || id.includes('@intlify')) return 'i18n'
          if (/[\\/](vue|@vue|vue-router|pinia)[\\/]/.test(id)) return 'vue'
          return undefined
        },
      },
    },
  },
  server: {
    proxy: { '/v1': 'http://127.0.0.1:8888' },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.spec.ts'],
  },
})
