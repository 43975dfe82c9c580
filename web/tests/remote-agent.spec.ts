import { describe, expect, it, vi } from 'vitest'
import type { AgentEvent, RemoteAgent } from '@/api/remoteAgent'
import { createAgentEventHub, reopenDelay } from '@/composables/agentEvents'
import { agentListEffect, canRotateToken } from '@/utils/remoteAgent'

const agent = (id: string, status = 'ONLINE', name = 'build-' + id): RemoteAgent => ({ id, status, name, agentKey: 'k' + id }) as RemoteAgent

describe('agent list events', () => {
  const rows = [agent('900000000000000001'), agent('900000000000000002', 'OFFLINE')]
  it.each([
    // event, filter status, page → effect
    ['upsert of a listed agent that still matches', { action: 'upsert', agent: agent('900000000000000002', 'ONLINE') }, '', 1, 'replace'],
    ['upsert of a listed agent that no longer matches', { action: 'upsert', agent: agent('900000000000000001', 'BUSY') }, 'ONLINE', 1, 'reload'],
    ['delete of a listed agent', { action: 'delete', agent: agent('900000000000000001') }, '', 2, 'reload'],
    ['delete of an agent not listed', { action: 'delete', agent: agent('900000000000000009') }, '', 1, 'ignore'],
    ['new agent on the first page', { action: 'upsert', agent: agent('900000000000000003') }, '', 1, 'reload'],
    ['new agent on a later page', { action: 'upsert', agent: agent('900000000000000003') }, '', 2, 'ignore'],
    ['new agent outside the filter', { action: 'upsert', agent: agent('900000000000000003', 'OFFLINE') }, 'ONLINE', 1, 'ignore'],
  ] as [string, AgentEvent, string, number, string][])('%s → %s', (_n, e, status, page, effect) => {
    expect(agentListEffect(e, rows, { keyword: '', status }, page)).toBe(effect)
  })

  it('offers a new registration token only to offline and disabled agents', () => {
    expect(['ONLINE', 'BUSY', 'OFFLINE', 'DISABLED'].filter(canRotateToken)).toEqual(['OFFLINE', 'DISABLED'])
  })
})

describe('agent event stream', () => {
  it('waits 1.5, 3, 6, 12, 24, 30, 30 s between failed openings', () => {
    expect([1, 2, 3, 4, 5, 6, 7].map(reopenDelay)).toEqual([1500, 3000, 6000, 12000, 24000, 30000, 30000])
  })

  function sse(frames: string[], keepOpen = false): Response {
    const enc = new TextEncoder()
    return new Response(
      new ReadableStream({
        start(c) {
          for (const f of frames) c.enqueue(enc.encode(f))
          if (!keepOpen) c.close()
        },
      }),
    )
  }

  it('is shared, reopens with back-off, resets on "ready" and says when it reconnected', async () => {
    vi.useFakeTimers()
    const waits: number[] = []
    const timers = {
      setTimeout: (fn: () => void, ms: number) => {
        waits.push(ms)
        return setTimeout(fn, ms)
      },
      clearTimeout: (t: ReturnType<typeof setTimeout> | undefined) => clearTimeout(t),
    }
    const answers: (() => Response)[] = [
      () => sse(['event: ready\ndata: {}\n\nevent: agent\nda', 'ta: {"action":"upsert","agent":{"id":"900000000000000001"}}\n\n']),
      () => {
        throw new TypeError('network')
      },
      () => sse([]),
      () => sse(['event: ready\ndata: {}\n\n'], true),
    ]
    const opened: AbortSignal[] = []
    const hub = createAgentEventHub(async (signal) => {
      opened.push(signal)
      return answers[opened.length - 1]()
    }, timers)
    const ready: boolean[] = []
    const ids: string[] = []
    const a = hub.subscribe({ onReady: (r) => ready.push(r), onAgent: (e) => ids.push(e.agent.id) })
    const b = hub.subscribe({})
    await vi.advanceTimersByTimeAsync(0)
    expect(opened).toHaveLength(1)
    expect(ids).toEqual(['900000000000000001'])
    await vi.advanceTimersByTimeAsync(1500 + 3000 + 6000)
    expect(opened).toHaveLength(4)
    // the first stream's "ready" reset the count, so the waits start again at 1.5 s
    expect(waits).toEqual([1500, 3000, 6000])
    expect(ready).toEqual([false, true])
    a()
    expect(opened[3].aborted).toBe(false)
    b()
    expect(opened[3].aborted).toBe(true)
    vi.useRealTimers()
  })
})
