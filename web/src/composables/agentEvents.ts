// One agent-event stream shared by every page that follows agents: opened by the first subscriber,
// closed by the last. After an end or a failure it opens again after 1.5 s, the wait doubling up
// to 30 s; a "ready" event resets the wait and tells the pages whether it was a reconnection.
import { getCurrentScope, onScopeDispose } from 'vue'
import { remoteAgentApi, type AgentEvent } from '@/api/remoteAgent'
import { readSse } from '@/utils/sse'

export const FIRST_WAIT_MS = 1500
export const MAX_WAIT_MS = 30_000

export interface AgentEventHandlers {
  onAgent?: (e: AgentEvent) => void
  /** `reconnected` is false for the first "ready" of the stream's life. */
  onReady?: (reconnected: boolean) => void
}

/** The wait before the next opening after `failures` failures in a row (1 or more). */
export function reopenDelay(failures: number): number {
  return Math.min(MAX_WAIT_MS, FIRST_WAIT_MS * 2 ** Math.max(0, failures - 1))
}

type Opener = (signal: AbortSignal) => Promise<Response>

interface Timers {
  setTimeout: (fn: () => void, ms: number) => ReturnType<typeof setTimeout>
  clearTimeout: (t: ReturnType<typeof setTimeout> | undefined) => void
}

// Wrapped: the browser's timer functions refuse to be called as methods of another object.
const browserTimers: Timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) }

export function createAgentEventHub(open: Opener = remoteAgentApi.events, timers: Timers = browserTimers) {
  const subscribers = new Set<AgentEventHandlers>()
  let controller: AbortController | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  let failures = 0
  let readyOnce = false

  async function connect() {
    const ctl = new AbortController()
    controller = ctl
    try {
      const res = await open(ctl.signal)
      await readSse(res.body, (data, event) => {
        if (event === 'ready') {
          failures = 0
          const reconnected = readyOnce
          readyOnce = true
          for (const s of [...subscribers]) s.onReady?.(reconnected)
          return
        }
        if (event !== 'agent') return
        let parsed: AgentEvent
        try {
          parsed = JSON.parse(data)
        } catch {
          return
        }
        for (const s of [...subscribers]) s.onAgent?.(parsed)
      })
    } catch {
      // an end and a failure are met alike: the stream is opened again below
    }
    if (controller !== ctl || ctl.signal.aborted) return
    controller = null
    failures++
    timer = timers.setTimeout(() => {
      timer = undefined
      if (subscribers.size && !controller) void connect()
    }, reopenDelay(failures))
  }

  function close() {
    timers.clearTimeout(timer)
    timer = undefined
    controller?.abort()
    controller = null
    failures = 0
    readyOnce = false
  }

  function subscribe(h: AgentEventHandlers): () => void {
    subscribers.add(h)
    if (subscribers.size === 1 && !controller && !timer) void connect()
    return () => {
      subscribers.delete(h)
      if (!subscribers.size) close()
    }
  }

  return { subscribe, get open() { return !!controller } }
}

const hub = createAgentEventHub()

/** Follows agent events while the calling component lives. */
export function useAgentEvents(h: AgentEventHandlers) {
  const off = hub.subscribe(h)
  if (getCurrentScope()) onScopeDispose(off)
  return off
}
