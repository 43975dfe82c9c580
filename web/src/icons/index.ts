import type { Component } from 'vue'
import { ICON_CATALOGUE, ICON_COMPONENTS, type IconEntry } from './catalogue'

export { ICON_CATALOGUE, ICON_CATEGORIES, ICON_COMPONENTS } from './catalogue'
export type { IconEntry, IconCategory } from './catalogue'

const byValue = new Map<string, IconEntry>()
const byName = new Map<string, IconEntry>()
const byBareName = new Map<string, IconEntry>()
for (const e of ICON_CATALOGUE) {
  byValue.set(e.value, e)
  byName.set(e.name, e)
  byBareName.set(e.name.replace(/-/g, ''), e)
}

/** Finds a catalogue icon by its value, its name (with or without the prefix), or its name without hyphens. */
export function findIcon(icon: string | null | undefined): IconEntry | undefined {
  const v = (icon ?? '').trim().toLowerCase()
  if (!v) return undefined
  const hit = byValue.get(v)
  if (hit) return hit
  const name = v.startsWith('lucide:') ? v.slice('lucide:'.length) : v
  return byName.get(name) ?? byBareName.get(name.replace(/-/g, ''))
}

export function iconComponent(icon: string | null | undefined): Component | undefined {
  const e = findIcon(icon)
  return e ? ICON_COMPONENTS[e.name] : undefined
}
