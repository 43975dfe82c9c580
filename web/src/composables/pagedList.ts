import { ref } from 'vue'
import { toast } from 'vue-sonner'
import type { PageResult } from '@/api/types'
import { errorMessage } from '@/utils/format'

/** State of a paged, filtered list with load errors shown inline and as toasts. */
export function usePagedList<T>(fetch: (body: Record<string, unknown>) => Promise<PageResult<T>>, filters: () => Record<string, unknown>, fallback: string) {
  const rows = ref<T[]>([]) as { value: T[] }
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
    } catch (e) {
      if (mine !== seq) return
      error.value = errorMessage(e, fallback)
      toast.error(error.value)
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  function search() {
    page.value = 1
    return load()
  }

  /** After deleting one row: an emptied page past the first steps back before reloading. */
  function afterDelete() {
    if (rows.value.length === 1 && page.value > 1) page.value--
    return load()
  }

  return { rows, total, page, pageSize, loading, error, load, search, afterDelete }
}
