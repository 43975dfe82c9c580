import { onBeforeUnmount, onMounted, reactive, ref, watch, type Ref } from 'vue'
import { toast } from 'vue-sonner'
import type { PageResult } from '@/api/types'
import { errorMessage } from '@/utils/format'
import { usePagedList } from './pagedList'
import { pageCount } from '@/utils/pagination'

export interface ResourceRow {
  id?: string
  name?: string
  status?: number
}

export interface GatewayResourceOptions<T> {
  fetchPage: (body: Record<string, unknown>) => Promise<PageResult<T>>
  remove: (id: string) => Promise<unknown>
  changeStatus: (id: string, status: number) => Promise<unknown>
  loadError?: string
  deleteError?: string
  statusMessage?: (name: string, status: number) => string
  /** Set false in tests that drive the first load themselves. */
  autoLoad?: boolean
}

export function statusLabel(s: number | undefined): string {
  return s === 1 ? '启用' : '禁用'
}

/** List, search, paging, delete and status switch shared by the gateway's resource pages. */
export function useGatewayResourcePage<T extends ResourceRow>(opts: GatewayResourceOptions<T>) {
  const search = ref('')
  const list = usePagedList<T>(
    opts.fetchPage,
    () => {
      const kw = search.value.trim()
      return kw ? { keyword: kw } : {}
    },
    opts.loadError ?? '数据加载失败',
  )
  const { rows, total, page, pageSize, loading, load } = list
  // Load failures and refusals of actions taken on the page itself.
  const pageError = list.error
  const editorError = ref('')
  // A refusal met in a confirmation dialog shows in that dialog, above its overlay.
  const dialogError = ref('')
  const editorOpen = ref(false)
  const pendingDelete = ref<{ id: string; name: string } | null>(null)
  const pendingStatus = ref(null) as Ref<{ row: T; target: number } | null>
  const statusChangingId = ref('')
  let timer: ReturnType<typeof setTimeout> | undefined

  watch(search, () => {
    clearTimeout(timer)
    timer = setTimeout(() => {
      page.value = 1
      void load()
    }, 300)
  })

  async function runAction(action: () => Promise<unknown>, success: string): Promise<boolean> {
    loading.value = true
    if (editorOpen.value) editorError.value = ''
    else pageError.value = ''
    try {
      await action()
      toast.success(success)
      return true
    } catch (e) {
      const msg = errorMessage(e, '操作失败')
      if (editorOpen.value) editorError.value = msg
      else pageError.value = msg
      toast.error(msg)
      return false
    } finally {
      loading.value = false
    }
  }

  function setPage(p: number) {
    if (loading.value || p === page.value || p < 1 || p > pageCount(total.value, pageSize.value)) return
    page.value = p
    void load()
  }

  function setPageSize(s: number) {
    if (loading.value || s === pageSize.value) return
    pageSize.value = s
    page.value = 1
    void load()
  }

  function askDelete(row: T) {
    dialogError.value = ''
    pendingDelete.value = { id: String(row.id), name: String(row.name ?? '') }
  }

  async function confirmDelete() {
    const target = pendingDelete.value
    if (!target) return
    loading.value = true
    dialogError.value = ''
    try {
      const ok = await opts.remove(target.id)
      if (ok === false) throw new Error(opts.deleteError ?? '删除失败')
      pendingDelete.value = null
      if (rows.value.length === 1 && page.value > 1) page.value--
      toast.success(`${target.name} 已删除`)
      loading.value = false
      await load()
    } catch (e) {
      dialogError.value = errorMessage(e, opts.deleteError ?? '删除失败')
      toast.error(dialogError.value)
    } finally {
      loading.value = false
    }
  }

  function askStatus(row: T) {
    if (loading.value || statusChangingId.value) return
    dialogError.value = ''
    pendingStatus.value = { row, target: row.status === 1 ? 2 : 1 }
  }

  async function confirmStatus() {
    const p = pendingStatus.value
    if (!p) return
    statusChangingId.value = String(p.row.id)
    dialogError.value = ''
    try {
      const ok = await opts.changeStatus(String(p.row.id), p.target)
      if (ok === false) throw new Error('状态切换失败')
      p.row.status = p.target
      pendingStatus.value = null
      toast.success(opts.statusMessage ? opts.statusMessage(String(p.row.name ?? ''), p.target) : `${p.row.name} 已${statusLabel(p.target)}`)
    } catch (e) {
      dialogError.value = errorMessage(e, '状态切换失败')
      toast.error(dialogError.value)
    } finally {
      statusChangingId.value = ''
    }
  }

  function closeEditor() {
    if (loading.value) return
    editorOpen.value = false
    editorError.value = ''
  }

  if (opts.autoLoad !== false) onMounted(load)
  onBeforeUnmount(() => clearTimeout(timer))

  return reactive({
    loading,
    pageError,
    editorError,
    dialogError,
    editorOpen,
    search,
    rows,
    page,
    pageSize,
    total,
    pendingDelete,
    pendingStatus,
    statusChangingId,
    load,
    runAction,
    setPage,
    setPageSize,
    askDelete,
    confirmDelete,
    askStatus,
    confirmStatus,
    closeEditor,
  })
}

/** What the shared confirmation dialogs read and call. */
export interface ConfirmablePage {
  loading: boolean
  statusChangingId: string
  dialogError: string
  pendingDelete: { id: string; name: string } | null
  pendingStatus: { row: ResourceRow; target: number } | null
  confirmDelete: () => Promise<void>
  confirmStatus: () => Promise<void>
}
