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

  async function load() {
    loading.value = true
    error.value = ''
    try {
      const res = await fetch({ page: page.value, pageSize: pageSize.value, ...filters() })
      rows.value = res?.records ?? []
      total.value = Number(res?.total ?? 0)
    } catch (e) {
      error.value = errorMessage(e, fallback)
      toast.error(error.value)
    } finally {
      loading.value = false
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
