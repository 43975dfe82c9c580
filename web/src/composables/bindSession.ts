// The QR binding of a WeChat bot: start a session, then ask for its status again and again, each
// ask 800 ms after the previous answer arrived (a loop, so asks never overlap), until the login is
// confirmed or fails. Stopping (closing the dialog, leaving the page) ends the loop, and answers
// that arrive afterwards change nothing.
import { getCurrentScope, onScopeDispose, reactive } from 'vue'
import type { BindStartResult, BindStatusResult, WechatBot } from '@/api/wechatBot'
import { errorMessage } from '@/utils/format'

export const BIND_POLL_MS = 800
export const BIND_CLOSE_MS = 700

export interface BindSessionOptions {
  start: (botId?: string) => Promise<BindStartResult>
  poll: (sessionId: string) => Promise<BindStatusResult>
  onConfirmed?: (bot: WechatBot | undefined) => void
  /** Called BIND_CLOSE_MS after the confirmation. */
  onDone?: () => void
}

export type BindPhase = 'idle' | 'starting' | 'waiting' | 'confirmed' | 'error'

export function useBindSession(opts: BindSessionOptions) {
  const state = reactive({ phase: 'idle' as BindPhase, qrCode: '', status: '', error: '' })
  let generation = 0
  let timer: ReturnType<typeof setTimeout> | undefined

  const wait = (ms: number, gen: number) =>
    new Promise<boolean>((resolve) => {
      timer = setTimeout(() => resolve(gen === generation), ms)
    })

  function fail(gen: number, e: unknown, fallback: string) {
    if (gen !== generation) return
    state.phase = 'error'
    state.error = errorMessage(e, fallback)
  }

  async function begin(botId?: string) {
    stop()
    const gen = generation
    Object.assign(state, { phase: 'starting', qrCode: '', status: '', error: '' })
    let sessionId: string
    try {
      const res = await opts.start(botId)
      if (gen !== generation) return
      sessionId = res.sessionId
      state.qrCode = res.qrCode
      state.phase = 'waiting'
    } catch (e) {
      return fail(gen, e, '获取登录二维码失败')
    }
    for (;;) {
      if (!(await wait(BIND_POLL_MS, gen))) return
      let res: BindStatusResult
      try {
        res = await opts.poll(sessionId)
      } catch (e) {
        return fail(gen, e, '查询扫码状态失败')
      }
      if (gen !== generation) return
      state.status = res.status
      if (res.qrCode) state.qrCode = res.qrCode
      if (res.status === 'CONFIRMED') {
        state.phase = 'confirmed'
        opts.onConfirmed?.(res.bot)
        if (await wait(BIND_CLOSE_MS, gen)) opts.onDone?.()
        return
      }
    }
  }

  function stop() {
    generation++
    clearTimeout(timer)
    if (state.phase !== 'idle') Object.assign(state, { phase: 'idle', qrCode: '', status: '', error: '' })
  }

  if (getCurrentScope()) onScopeDispose(stop)
  return { state, start: begin, stop }
}
