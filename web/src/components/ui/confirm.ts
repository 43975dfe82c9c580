import { reactive } from 'vue'

export interface ConfirmOptions {
  title: string
  message: string
  confirmText?: string
  cancelText?: string
  danger?: boolean
}

export const confirmState = reactive({
  open: false,
  title: '',
  message: '',
  confirmText: '确定',
  cancelText: '取消',
  danger: false,
})

let resolver: ((ok: boolean) => void) | null = null

/** Asks the user; resolves true only when they confirm. */
export function confirmDialog(opts: ConfirmOptions): Promise<boolean> {
  resolver?.(false)
  Object.assign(confirmState, { confirmText: '确定', cancelText: '取消', danger: false }, opts, { open: true })
  return new Promise((resolve) => {
    resolver = resolve
  })
}

export function settleConfirm(ok: boolean) {
  confirmState.open = false
  const r = resolver
  resolver = null
  r?.(ok)
}
