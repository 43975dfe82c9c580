import { describe, expect, it, vi } from 'vitest'
import type { AgentEvent, RemoteAgent } from '@/api/remoteAgent'
import { createAgentEventHub, reopenDelay } from '@/composables/agentEvents'
import { followMessage, STREAM_MAX_FAILURES } from '@/composables/messageStream'
import { agentListEffect, canRotateToken, runningAssistant, taskActions } from '@/utils/remoteAgent'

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

function sseBody(frames: string[], keepOpen = false): Response {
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

const ev = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`
const chunk = (sequence: number, content: string) => ev('chunk', { messageId: '930000000000000007', sequence, content })

describe('message stream follower', () => {
  it('rebuilds the text from chunks, reopens after 1 s from the last chunk and ends on "done"', async () => {
    vi.useFakeTimers()
    const cursors: number[] = []
    const answers = [
      // a frame split across reads, then the stream breaks mid-turn
      () => sseBody([chunk(1, 'Hel').slice(0, 20), chunk(1, 'Hel').slice(20) + chunk(2, 'lo'), ev('status', { id: '930000000000000007', status: 'STREAMING' })]),
      // the reopened stream repeats nothing new below the cursor; a stray duplicate is dropped
      () => sseBody([chunk(2, 'lo'), chunk(3, ' world'), ev('done', { id: '930000000000000007', status: 'COMPLETED', content: 'Hello world' })], true),
    ]
    const texts: string[] = []
    const statuses: string[] = []
    let done = ''
    const f = followMessage(
      '930000000000000007',
      { onText: (t) => texts.push(t), onStatus: (m) => statuses.push(m.status), onDone: (m) => (done = m.content) },
      async (id, after) => {
        expect(id).toBe('930000000000000007')
        cursors.push(after)
        return answers[cursors.length - 1]()
      },
    )
    await vi.advanceTimersByTimeAsync(999)
    expect(cursors).toEqual([0])
    await vi.advanceTimersByTimeAsync(1)
    expect(cursors).toEqual([0, 2])
    expect(texts).toEqual(['Hel', 'Hello', 'Hello world'])
    expect(statuses).toEqual(['STREAMING'])
    expect(done).toBe('Hello world')
    expect(f.active).toBe(false)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(cursors).toHaveLength(2)
    vi.useRealTimers()
  })

  it('reports after 5 failures in a row and opens no more; an event in between starts the count again', async () => {
    vi.useFakeTimers()
    let opens = 0
    const failures: string[] = []
    followMessage('930000000000000008', { onFailure: (m) => failures.push(m) }, async () => {
      opens++
      if (opens === 3) return sseBody([ev('status', { status: 'STREAMING' })])
      if (opens === 4) return sseBody([ev('error', { message: 'record not found' })])
      throw new TypeError('Failed to fetch')
    })
    await vi.advanceTimersByTimeAsync(20_000)
    // 2 failures; the 3rd stream gave output before it broke, so the count starts again with it,
    // and the 4th, ending on the server's "error", counts as broken
    expect(opens).toBe(2 + STREAM_MAX_FAILURES)
    expect(failures).toEqual(['Failed to fetch'])
    vi.useRealTimers()
  })

  it('stops on request: the open stream is aborted and nothing reopens it', async () => {
    vi.useFakeTimers()
    const signals: AbortSignal[] = []
    const f = followMessage('930000000000000009', {}, async (_id, _after, signal) => {
      signals.push(signal)
      return sseBody([], true)
    })
    await vi.advanceTimersByTimeAsync(0)
    f.stop()
    await vi.advanceTimersByTimeAsync(5000)
    expect(signals).toHaveLength(1)
    expect(signals[0].aborted).toBe(true)
    vi.useRealTimers()
  })
})

describe('console rules', () => {
  it.each([
    ['PENDING', { pause: true, resume: false, cancel: true }],
    ['STREAMING', { pause: true, resume: false, cancel: true }],
    // a stop already asked for waits for the agent's answer
    ['PAUSING', { pause: false, resume: false, cancel: false }],
    ['CANCELLING', { pause: false, resume: false, cancel: false }],
    ['PAUSED', { pause: false, resume: true, cancel: false }],
    ['COMPLETED', { pause: false, resume: false, cancel: false }],
    ['FAILED', { pause: false, resume: false, cancel: false }],
  ])('%s offers %o', (status, actions) => {
    expect(taskActions(status)).toEqual(actions)
  })

  it.each([
    ['the last assistant message still running', ['COMPLETED', 'STREAMING'], 1],
    ['a running turn behind a finished one is not followed', ['STREAMING', 'COMPLETED'], null],
    ['a cancelling turn', ['CANCELLING'], 0],
    ['a paused turn waits for a resume', ['PAUSED'], null],
  ] as [string, string[], number | null][])('follows %s', (_n, statuses, index) => {
    const msgs = statuses.flatMap((status, i) => [
      { id: `u${i}`, role: 'USER', status: 'COMPLETED' },
      { id: `a${i}`, role: 'ASSISTANT', status },
    ])
    expect(runningAssistant(msgs)?.id ?? null).toBe(index === null ? null : `a${index}`)
  })
})
