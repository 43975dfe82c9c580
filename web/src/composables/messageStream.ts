// Follows one assistant message's output over "conversation/message/stream". The stream carries
// the new chunks, "status" with the message so far and "done" with the finished message. A stream
// that breaks is opened again after 1 s from the last chunk received; after 5 failures in a row
// the follower gives up and reports. The console's own reading of the conversation ends it too.
import { conversationApi, type AgentMessage, type MessageChunk } from '@/api/remoteAgent'
import { readSse } from '@/utils/sse'

export const STREAM_RETRY_MS = 1000
export const STREAM_MAX_FAILURES = 5

export interface FollowHandlers {
  /** The text so far, rebuilt from the chunks in sequence order. */
  onText?: (text: string) => void
  onStatus?: (m: AgentMessage) => void
  onDone?: (m: AgentMessage) => void
  /** The stream failed `STREAM_MAX_FAILURES` times in a row; nothing reopens it. */
  onFailure?: (message: string) => void
}

type Opener = (messageId: string, afterSequence: number, signal: AbortSignal) => Promise<Response>

interface Timers {
  setTimeout: (fn: () => void, ms: number) => ReturnType<typeof setTimeout>
  clearTimeout: (t: ReturnType<typeof setTimeout> | undefined) => void
}

const browserTimers: Timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t) }

export interface MessageFollower {
  readonly messageId: string
  readonly cursor: number
  readonly active: boolean
  stop(): void
}

/**
 * Starts following `messageId` from chunk 0. A resumed turn starts again from chunk 1 on the
 * server, so the console starts a new follower for it rather than keeping the old cursor.
 */
export function followMessage(messageId: string, h: FollowHandlers, open: Opener = conversationApi.stream, timers: Timers = browserTimers): MessageFollower {
  let cursor = 0
  let text = ''
  let failures = 0
  let stopped = false
  let controller: AbortController | null = null
  let timer: ReturnType<typeof setTimeout> | undefined

  function stop() {
    stopped = true
    timers.clearTimeout(timer)
    timer = undefined
    controller?.abort()
    controller = null
  }

  async function connect() {
    const ctl = new AbortController()
    controller = ctl
    let lastError = '消息流已断开'
    try {
      const res = await open(messageId, cursor, ctl.signal)
      await readSse(res.body, (data, event) => {
        if (stopped) return
        let value: unknown
        try {
          value = JSON.parse(data)
        } catch {
          return
        }
        // output shows the stream works: the count of failures in a row starts again
        if (event !== 'error') failures = 0
        if (event === 'chunk') {
          const c = value as MessageChunk
          // a chunk at or below the cursor was already shown (a reopened stream repeats none,
          // but a late duplicate must not double the text)
          if (!(Number(c.sequence) > cursor)) return
          cursor = Number(c.sequence)
          text += c.content ?? ''
          h.onText?.(text)
        } else if (event === 'status') {
          h.onStatus?.(value as AgentMessage)
        } else if (event === 'done') {
          stop()
          h.onDone?.(value as AgentMessage)
        } else if (event === 'error') {
          lastError = String((value as { message?: string })?.message || lastError)
        }
      })
    } catch (e) {
      if (ctl.signal.aborted) return
      lastError = e instanceof Error && e.message ? e.message : lastError
    }
    if (stopped || controller !== ctl) return
    controller = null
    if (++failures >= STREAM_MAX_FAILURES) {
      stop()
      h.onFailure?.(lastError)
      return
    }
    timer = timers.setTimeout(() => {
      timer = undefined
      if (!stopped) void connect()
    }, STREAM_RETRY_MS)
  }

  void connect()
  return {
    messageId,
    get cursor() {
      return cursor
    },
    get active() {
      return !stopped
    },
    stop,
  }
}
