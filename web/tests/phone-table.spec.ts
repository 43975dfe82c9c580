import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, type App, type Component } from 'vue'
import ClampText from '@/components/ui/ClampText.vue'
import UiTableSfc, { type UiTableColumn } from '@/components/ui/UiTable.vue'

// h() does not take a generic component's slot types: the table is drawn untyped here.
const UiTable = UiTableSfc as unknown as Component

let app: App | null = null
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

function mount(render: () => ReturnType<typeof h>): HTMLElement {
  const host = document.createElement('div')
  document.body.append(host)
  app = createApp({ render })
  app.mount(host)
  return host
}

// happy-dom lays nothing out: the clamp's heights are given.
function layout(el: HTMLElement, scrollHeight: number, clientHeight: number) {
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => scrollHeight })
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => clientHeight })
}

function tap(el: HTMLElement): boolean {
  const e = new MouseEvent('click', { bubbles: true, cancelable: true })
  el.dispatchEvent(e)
  return e.defaultPrevented
}

describe('a long name in a row', () => {
  it.each([
    // what, inside a link, needed height, taps → [open after each tap, the tap kept from the link]
    ['a cut name opens on a tap and is cut again on the next', false, 120, [[true, true], [false, true]]],
    ['a name that fits lets its taps through', false, 40, [[false, false], [false, false]]],
    ['a cut link opens on the first tap and follows the link on the next', true, 120, [[true, true], [true, false]]],
  ] as const)('%s', async (_what, link, needed, taps) => {
    const text = '华东生产环境值班告警与夜间巡检专用'.repeat(6)
    const host = mount(() => (link ? h('a', { href: '#/x' }, [h(ClampText, { text })]) : h(ClampText, { text })))
    const el = host.querySelector<HTMLElement>('[data-testid="clamp-text"]')!
    expect(el.title).toBe(text)
    expect(el.className).toContain('line-clamp-2')
    layout(el, needed, 40)
    for (const [open, kept] of taps) {
      expect(tap(el)).toBe(kept)
      await nextTick()
      expect(el.hasAttribute('data-open')).toBe(open)
      expect(el.className.includes('line-clamp-2')).toBe(!open)
    }
  })
})

describe('a table on a phone', () => {
  const columns: UiTableColumn[] = [
    { key: 'name', label: '名称' },
    { key: 'host', label: '主机' },
    { key: 'status', label: '状态' },
    { key: 'version', label: '版本' },
    { key: 'actions', label: '操作' },
  ]
  const list = { rows: [{ id: '1', name: '构建机', host: 'ci-01', status: '在线', version: '1.2' }], page: 1, pageSize: 10, total: 1, loading: false, setPage: () => {}, setPageSize: () => {} }
  const matching = (matches: boolean) =>
    (window.matchMedia = ((query: string) => ({ matches, media: query, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia)

  it('draws each row as a card: name and state at its head, the other columns labelled, the actions under them', () => {
    matching(true)
    const host = mount(() =>
      h(UiTable, { columns, list, rowKey: (r: { id: string }) => r.id, empty: '暂无', rowAttrs: { 'data-testid': 'agent-row' } }, { actions: () => h('button', '编辑') }),
    )
    expect(host.querySelector('table')).toBeNull()
    const card = host.querySelector<HTMLElement>('[data-row-card]')!
    expect(card.dataset.testid).toBe('agent-row')
    expect(card.querySelector('[data-testid="row-card-head"]')!.textContent).toBe('构建机')
    expect(card.querySelector('[data-testid="row-card-state"]')!.textContent).toBe('在线')
    expect([...card.querySelectorAll('dt')].map((d) => d.textContent)).toEqual(['主机', '版本'])
    expect([...card.querySelectorAll('dd')].map((d) => d.textContent)).toEqual(['ci-01', '1.2'])
    expect(card.querySelector('[data-testid="row-card-actions"]')!.textContent).toBe('编辑')
  })

  it('stays a table on a wide screen', () => {
    matching(false)
    const host = mount(() => h(UiTable, { columns, list, rowKey: (r: { id: string }) => r.id, empty: '暂无' }))
    expect([...host.querySelectorAll('th')].map((t) => t.textContent)).toEqual(['名称', '主机', '状态', '版本', '操作'])
    expect(host.querySelector('[data-row-card]')).toBeNull()
  })
})
