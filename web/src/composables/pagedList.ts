import { getCurrentScope, onScopeDispose, reactive, ref, type Ref } from 'vue'
import { toast } from 'vue-sonner'
import type { PageResult } from '@/api/types'
import { errorMessage } from '@/utils/format'

/** State of a paged, filtered list with load errors shown inline and as toasts. */
export function usePagedList<T>(fetch: (body: Record<string, unknown>) => Promise<PageResult<T>>, filters: () => Record<string, unknown>, fallback: string) {
  const rows = ref([]) as Ref<T[]>
  const total = ref(0)
  const page = ref(1)
  const pageSize = ref(10)
  const loading = ref(false)
  const error = ref('')

  // Only the newest request's answer is shown: a slower, older one that
  // arrives last must not replace it.
  let seq = 0
  async function load() {
    const mine = ++seq
    loading.value = true
    error.value = ''
    try {
      const res = await fetch({ page: page.value, pageSize: pageSize.value, ...filters() })
      if (mine !== seq) return
      rows.value = res?.records ?? []
      total.value = Number(res?.total ?? 0)
      // The server may have clamped the page it read; show the one it answered.
      if (Number(res?.page) > 0) page.value = Number(res.page)
      if (Number(res?.pageSize) > 0) pageSize.value = Number(res.pageSize)
    } catch (e) {
      if (mine !== seq) return
      error.value = errorMessage(e, fallback)
      toast.error(error.value)
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  // A page that was left drops whatever answers are still on the way.
  if (getCurrentScope()) onScopeDispose(() => void ++seq)

  function search() {
    page.value = 1
    return load()
  }

  /** After deleting one row: an emptied page past the first steps back before reloading. */
  function afterDelete() {
    if (rows.value.length === 1 && page.value > 1) page.value--
    return load()
  }

  function setPage(p: number) {
    // the pagination sets page 1 again after a new page size, which already reloaded
    if (p === page.value) return
    page.value = p
    void load()
  }
  function setPageSize(s: number) {
    pageSize.value = s
    void search()
  }
  /** What the list table reads and calls. */
  const table = reactive({ rows, total, page, pageSize, loading, setPage, setPageSize })

  return { rows, total, page, pageSize, loading, error, load, search, afterDelete, table }
}
