import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import type { RouteLocationNormalizedLoaded } from 'vue-router'
import { useTabsStore } from '@/stores/tabs'
import { usePagedList } from '@/composables/pagedList'

const route = (name: string, extra: Record<string, unknown> = {}) =>
  ({ name, path: '/' + name, fullPath: '/' + name, meta: { title: name, ...extra } }) as unknown as RouteLocationNormalizedLoaded

describe('tabs', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })

  function open(...names: string[]) {
    const t = useTabsStore()
    for (const n of names) t.open(route(n))
    return t
  }
  const keys = () => useTabsStore().tabs.map((x) => x.name)

  it('opens one tab per full path, skips hidden routes, and persists', async () => {
    const t = open('a', 'b', 'a')
    t.open(route('login', { hideTab: true }))
    expect(keys()).toEqual(['a', 'b'])
    expect(t.activeKey).toBe('/a')
    await nextTick()
    expect(JSON.parse(localStorage.getItem('tabs-list') ?? '[]').map((x: { key: string }) => x.key)).toEqual(['/a', '/b'])
  })

  it('pinned tabs go behind the last pinned one and survive every close', () => {
    const t = open('a', 'b', 'c', 'd')
    t.togglePin('/c')
    t.togglePin('/d')
    expect(keys()).toEqual(['c', 'd', 'a', 'b'])
    t.closeAll()
    expect(keys()).toEqual(['c', 'd'])
    t.close('/c')
    expect(keys()).toEqual(['c', 'd'])
  })

  it('closing the active tab activates the one now at its place, or the last', () => {
    const t = open('a', 'b', 'c')
    t.activeKey = '/b'
    expect(t.close('/b')).toBe('/c')
    expect(t.close('/c')).toBe('/a')
    expect(t.close('/a')).toBe('')
  })

  it.each([
    ['closeLeft', '/c', ['c', 'd']],
    ['closeRight', '/b', ['a', 'b']],
    ['closeOthers', '/b', ['b']],
  ] as const)('%s of %s', (op, key, expected) => {
    const t = open('a', 'b', 'c', 'd')
    t[op](key)
    expect(keys()).toEqual(expected)
  })
})

describe('paged list', () => {
  it('deleting the only row of page 3 reloads page 2', async () => {
    const asked: number[] = []
    const list = usePagedList(
      async (body) => {
        asked.push(Number(body.page))
        return { total: 21, page: Number(body.page), pageSize: 10, records: Number(body.page) === 3 ? [{ id: 'x' }] : [] }
      },
      () => ({}),
      'x',
    )
    list.page.value = 3
    await list.load()
    await list.afterDelete()
    expect(asked).toEqual([3, 2])
    expect(list.page.value).toBe(2)
  })
})
