import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { findIcon, ICON_CATALOGUE, ICON_CATEGORIES } from '@/icons'
import { externalUrl, toMenuItem, useMenuStore, visibleItems } from '@/stores/menu'
import { isHttpUrl, safeImageSrc } from '@/utils/url'

describe('icon catalogue', () => {
  it('holds 130 icons in nine categories', () => {
    expect(ICON_CATALOGUE).toHaveLength(130)
    expect(ICON_CATEGORIES.map((c) => c.key)).toEqual(['general', 'business', 'ai', 'development', 'data', 'security', 'communication', 'files', 'system'])
    expect(new Set(ICON_CATALOGUE.map((e) => e.value)).size).toBe(130)
  })

  it.each([
    ['lucide:layout-dashboard', 'layout-dashboard'],
    ['  LUCIDE:Key-Round ', 'key-round'],
    ['key-round', 'key-round'],
    ['keyround', 'key-round'],
    ['lucide:keyround', 'key-round'],
    ['lucide:no-such-icon', undefined],
    ['', undefined],
  ])('finds %j', (input, name) => {
    expect(findIcon(input)?.name).toBe(name)
  })
})

describe('menu entries', () => {
  const node = (over: Record<string, unknown>) => toMenuItem({ name: 'X', path: '/x', meta: { title: 'T' }, ...over })

  it('derives id, title, path and flags from the server node', () => {
    expect(toMenuItem({ path: '/p', meta: {} })).toMatchObject({ id: '/p', title: '/p', path: '/p', order: 0, hidden: false, external: false })
    expect(toMenuItem({ name: 'N', redirect: '/r', meta: { order: 5 } })).toMatchObject({ id: 'N', title: 'N', path: '/r', order: 5 })
    expect(toMenuItem({ meta: {} }).path).toBe('/')
    expect(node({ meta: { type: 3 }, redirect: 'https://docs.example.com' }).external).toBe(true)
    expect(node({ path: 'HTTPS://example.com/a' }).external).toBe(true)
  })

  it('leaves hidden entries out at every level', () => {
    const items = [node({ name: 'A', children: [{ name: 'B', path: '/b', meta: { hidden: true } }, { name: 'C', path: '/c', meta: {} }] }), node({ name: 'D', meta: { hidden: true } })]
    const v = visibleItems(items)
    expect(v.map((i) => i.id)).toEqual(['A'])
    expect(v[0].children.map((i) => i.id)).toEqual(['C'])
  })

  it('follows only http and https links', () => {
    expect(externalUrl(node({ meta: { type: 3 }, path: '/ext', redirect: 'javascript:alert(1)' }))).toBeNull()
    expect(externalUrl(node({ meta: { type: 3 }, path: '/ext', redirect: ' https://ok.example/x ' }))).toBe('https://ok.example/x')
    expect(isHttpUrl('data:text/html,x')).toBe(false)
    expect(safeImageSrc('javascript:alert(1)', '/avatar.jpg')).toBe('/avatar.jpg')
    expect(safeImageSrc('//evil.example/a.png', '/avatar.jpg')).toBe('/avatar.jpg')
    expect(safeImageSrc('https://cdn.example/a.png', '/avatar.jpg')).toBe('https://cdn.example/a.png')
  })
})

describe('menu store', () => {
  beforeEach(() => {
    localStorage.clear()
    localStorage.setItem('dorvex_token', 't')
    setActivePinia(createPinia())
  })

  it('loads once, ignores an answer that arrives after clear, keeps a failure until cleared', async () => {
    let release!: (r: Response) => void
    const fetchMock = vi.fn(
      () =>
        new Promise<Response>((r) => {
          release = r
        }),
    )
    vi.stubGlobal('fetch', fetchMock)
    const menu = useMenuStore()
    const a = menu.load()
    const b = menu.load()
    expect(fetchMock).toHaveBeenCalledTimes(1)
    menu.clear()
    release(new Response(JSON.stringify({ code: '1', msg: '', data: { menus: [{ name: 'Late', path: '/late', meta: {} }], permissions: [] } })))
    await Promise.all([a, b])
    expect(menu.items).toEqual([])

    fetchMock.mockImplementation(async () => new Response(JSON.stringify({ code: '0', msg: '查询失败', data: null })))
    await menu.load()
    expect(menu.error).toBe('查询失败')
    await menu.load()
    expect(fetchMock).toHaveBeenCalledTimes(2)
    vi.unstubAllGlobals()
  })
})
