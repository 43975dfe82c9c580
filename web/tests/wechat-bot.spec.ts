import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import type { BindStatusResult } from '@/api/wechatBot'
import { BIND_CLOSE_MS, BIND_POLL_MS, useBindSession } from '@/composables/bindSession'
import { BOT_STATUS_LABELS, canSendMessage, isSendKey } from '@/utils/wechatBot'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

function session() {
  const polls: ReturnType<typeof deferred<BindStatusResult>>[] = []
  const onDone = vi.fn()
  const onConfirmed = vi.fn()
  const scope = effectScope()
  const s = scope.run(() =>
    useBindSession({
      start: async () => ({ sessionId: 's1', qrCode: 'qr-1' }),
      poll: () => {
        const d = deferred<BindStatusResult>()
        polls.push(d)
        return d.promise
      },
      onConfirmed,
      onDone,
    }),
  )!
  return { s, polls, onDone, onConfirmed, scope }
}

describe('QR binding loop', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('asks 800 ms after each answer, never while one is on the way, and takes a new QR code', async () => {
    const { s, polls } = session()
    void s.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(s.state.qrCode).toBe('qr-1')
    await vi.advanceTimersByTimeAsync(BIND_POLL_MS - 1)
    expect(polls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(polls).toHaveLength(1)
    // a slow answer: no second ask meanwhile
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls).toHaveLength(1)
    polls[0].resolve({ status: 'WAITING', qrCode: 'qr-2' })
    await vi.advanceTimersByTimeAsync(0)
    expect(s.state.qrCode).toBe('qr-2')
    await vi.advanceTimersByTimeAsync(BIND_POLL_MS - 1)
    expect(polls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(polls).toHaveLength(2)
  })

  it('closes 700 ms after the confirmation', async () => {
    const { s, polls, onDone, onConfirmed } = session()
    void s.start()
    await vi.advanceTimersByTimeAsync(BIND_POLL_MS)
    polls[0].resolve({ status: 'CONFIRMED', bot: { id: '9' } as never })
    await vi.advanceTimersByTimeAsync(0)
    expect(onConfirmed).toHaveBeenCalledWith({ id: '9' })
    expect(s.state.phase).toBe('confirmed')
    await vi.advanceTimersByTimeAsync(BIND_CLOSE_MS - 1)
    expect(onDone).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(onDone).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(polls).toHaveLength(1)
  })

  it('stops at an error and shows it', async () => {
    const { s, polls } = session()
    void s.start()
    await vi.advanceTimersByTimeAsync(BIND_POLL_MS)
    polls[0].reject(new Error('二维码已失效'))
    await vi.advanceTimersByTimeAsync(0)
    expect([s.state.phase, s.state.error]).toEqual(['error', '二维码已失效'])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(polls).toHaveLength(1)
  })

  it.each(['closed', 'left'])('a late answer after the dialog was %s changes nothing', async (how) => {
    const { s, polls, onConfirmed, onDone, scope } = session()
    void s.start()
    await vi.advanceTimersByTimeAsync(BIND_POLL_MS)
    if (how === 'closed') s.stop()
    else scope.stop()
    polls[0].resolve({ status: 'CONFIRMED', qrCode: 'late' })
    await vi.advanceTimersByTimeAsync(10_000)
    expect([s.state.phase, s.state.qrCode]).toEqual(['idle', ''])
    expect(onConfirmed).not.toHaveBeenCalled()
    expect(onDone).not.toHaveBeenCalled()
    expect(polls).toHaveLength(1)
  })
})

describe('WeChat bot rules', () => {
  it('labels the six statuses', () => {
    expect(BOT_STATUS_LABELS).toEqual({ CONNECTING: '连接中', ONLINE: '在线', OFFLINE: '离线', ERROR: '连接异常', DISABLED: '已停用', SESSION_EXPIRED: '会话过期' })
  })

  it.each([
    ['ONLINE', true, 'hi', true],
    ['ONLINE', true, '  \n ', false],
    ['ONLINE', false, 'hi', false],
    ['CONNECTING', true, 'hi', false],
    ['SESSION_EXPIRED', true, 'hi', false],
    ['DISABLED', true, 'hi', false],
  ])('bot %s, contact can send %s, text %j: send %s', (status, canSend, text, ok) => {
    expect(canSendMessage(status, { canSend }, text)).toBe(ok)
  })

  it.each([
    [{ key: 'Enter', shiftKey: false, isComposing: false }, true],
    [{ key: 'Enter', shiftKey: true, isComposing: false }, false],
    [{ key: 'Enter', shiftKey: false, isComposing: true }, false],
    [{ key: 'Enter', shiftKey: false, isComposing: false, keyCode: 229 }, false],
    [{ key: 'a', shiftKey: false, isComposing: false }, false],
  ])('%j sends: %s', (e, sends) => {
    expect(isSendKey(e)).toBe(sends)
  })
})
