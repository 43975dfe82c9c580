import { describe, expect, it, vi } from 'vitest'
import { useEditorLoad } from '@/composables/editorLoad'
import { usePagedList } from '@/composables/pagedList'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn() } }))

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

describe('editor loads', () => {
  it('drops the answer of an earlier opening and of a closed dialog', async () => {
    const ed = useEditorLoad()
    const filled: string[] = []
    const a = deferred<string>()
    const b = deferred<string>()
    const first = ed.openWith(() => a.promise, (v) => filled.push(v), () => {})
    const second = ed.openWith(() => b.promise, (v) => filled.push(v), () => {})
    b.resolve('B')
    await second
    expect(ed.loading.value).toBe(false)
    a.resolve('A') // late: belongs to the first opening
    await first
    expect(filled).toEqual(['B'])
    expect(ed.ready.value).toBe(true)

    const c = deferred<string>()
    const third = ed.openWith(() => c.promise, (v) => filled.push(v), () => {})
    ed.openBlank() // the dialog reopened for a new record
    c.resolve('C')
    await third
    expect(filled).toEqual(['B'])
    expect([ed.ready.value, ed.loading.value]).toEqual([true, false])
  })

  it('is not ready to save after a failed load', async () => {
    const ed = useEditorLoad()
    const errors: unknown[] = []
    await ed.openWith(() => Promise.reject(new Error('gone')), () => {}, (e) => errors.push(e))
    expect(errors).toHaveLength(1)
    expect([ed.ready.value, ed.loading.value]).toEqual([false, false])
  })
})

describe('paged lists', () => {
  it('keep the newest answer when an older one arrives last', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()]
    let call = 0
    const list = usePagedList(
      () => answers[call++].promise as never,
      () => ({}),
      'x',
    )
    const older = list.load()
    const newer = list.load()
    answers[1].resolve({ total: 1, page: 1, pageSize: 10, records: [{ id: 'new' }] })
    await newer
    answers[0].resolve({ total: 9, page: 1, pageSize: 10, records: [{ id: 'old' }] })
    await older
    expect(list.rows.value).toEqual([{ id: 'new' }])
    expect(list.total.value).toBe(1)
    expect(list.loading.value).toBe(false)
  })
})
