import type { Component } from 'vue'

// Every page file, loaded on first use. A page that does not exist yet (a menu
// entry whose component is still to come) shows the placeholder page.
const pages = import.meta.glob<{ default: Component }>('../views/**/*.vue')

const placeholder = () => import('@/views/Placeholder.vue')

function keyOf(component: string): string {
  return '../' + component.trim().replace(/^\/+/, '').replace(/^src\//, '').replace(/\.vue$/, '') + '.vue'
}

export function hasView(component: string): boolean {
  return !!component && keyOf(component) in pages
}

/** The loader of a page named like "views/settings/users/UserManagement". */
export function viewLoader(component: string): () => Promise<{ default: Component }> {
  return pages[keyOf(component)] ?? placeholder
}
