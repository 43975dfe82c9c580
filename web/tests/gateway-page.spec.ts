import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick } from 'vue'
import type { PageResult } from '@/api/types'
import { useGatewayResourcePage } from '@/composables/gatewayResourcePage'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn() } }))

interface Row {
  id: string
  name: string
  status: number
}

function deferred<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

function mount(fetchPage: (b: Record<string, unknown>) => Promise<PageResult<Row>>, remove = vi.fn(async () => true)) {
  let page!: ReturnType<typeof useGatewayResourcePage<Row>>
  const app = createApp(
    defineComponent({
      setup() {
        page = useGatewayResourcePage<Row>({ fetchPage, remove, changeStatus: vi.fn(async () => true) })
        return () => h('div')
      },
    }),
  )
  app.mount(document.createElement('div'))
  return { page, app }
}

const result = (records: Row[], page = 1, total = records.length): PageResult<Row> => ({ total, page, pageSize: 10, records })

describe('shared gateway resource page', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('searches page 1 once, 300 ms after the last keystroke, and drops a late older answer', async () => {
    const answers: ReturnType<typeof deferred<PageResult<Row>>>[] = []
    const bodies: Record<string, unknown>[] = []
    const { page, app } = mount((b) => {
      bodies.push(b)
      const d = deferred<PageResult<Row>>()
      answers.push(d)
      return d.promise
    })
    await nextTick()
    expect(bodies).toEqual([{ page: 1, pageSize: 10 }])
    page.page = 3
    for (const s of ['o', 'op', 'ope']) {
      page.search = s
      await nextTick()
      vi.advanceTimersByTime(200)
    }
    expect(bodies.length).toBe(1)
    vi.advanceTimersByTime(100)
    expect(bodies[1]).toEqual({ page: 1, pageSize: 10, keyword: 'ope' })
    // the newer answer lands first; the first load's answer arrives late and is ignored
    answers[1].resolve(result([{ id: '2', name: 'open', status: 1 }]))
    await vi.runAllTimersAsync()
    answers[0].resolve(result([{ id: '1', name: 'stale', status: 1 }]))
    await vi.runAllTimersAsync()
    expect(page.rows.map((r) => r.name)).toEqual(['open'])
    expect(page.loading).toBe(false)
    app.unmount()
  })

  it('steps back a page after deleting the only row of a later page', async () => {
    const bodies: Record<string, unknown>[] = []
    const { page, app } = mount(async (b) => {
      bodies.push(b)
      return result(b.page === 3 ? [{ id: '9', name: 'last', status: 1 }] : [{ id: '5', name: 'x', status: 1 }], Number(b.page), 21)
    })
    await vi.runAllTimersAsync()
    page.setPage(3)
    await vi.runAllTimersAsync()
    page.askDelete(page.rows[0])
    await page.confirmDelete()
    await vi.runAllTimersAsync()
    expect(bodies.at(-1)).toEqual({ page: 2, pageSize: 10 })
    expect(page.pendingDelete).toBeNull()
    // pages outside the range are ignored
    page.setPage(9)
    expect(bodies.at(-1)?.page).toBe(2)
    app.unmount()
  })

  it('keeps the dialog and shows the reason when a delete is refused', async () => {
    const remove = vi.fn(async () => {
      throw new Error('供应商仍有关联渠道，不能删除')
    })
    const { page, app } = mount(async () => result([{ id: '1', name: 'OpenAI', status: 1 }]), remove)
    await vi.runAllTimersAsync()
    page.askDelete(page.rows[0])
    await page.confirmDelete()
    expect(page.pendingDelete).toEqual({ id: '1', name: 'OpenAI' })
    expect(page.dialogError).toBe('供应商仍有关联渠道，不能删除')
    expect(page.pageError).toBe('')
    expect(page.rows.length).toBe(1)
    app.unmount()
  })
})
