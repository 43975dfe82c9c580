// Reading a server-sent-event stream from a fetch response body.

export const SSE_MAX_BYTES = 2 * 1024 * 1024

export class SseError extends Error {}

/** Data of one event: its "data:" lines joined by line breaks, or null when it has none. */
export function eventData(block: string): string | null {
  return parseEvent(block).data
}

/** One event's name (its last "event:" line, "message" without one) and data. */
export function parseEvent(block: string): { event: string; data: string | null } {
  const lines: string[] = []
  let event = 'message'
  for (const line of block.split(/\r\n|\r|\n/)) {
    const field = line.startsWith('data:') ? 'data' : line.startsWith('event:') ? 'event' : ''
    if (!field) continue
    let v = line.slice(field.length + 1)
    if (v.startsWith(' ')) v = v.slice(1)
    if (field === 'data') lines.push(v)
    else event = v
  }
  return { event, data: lines.length ? lines.join('\n') : null }
}

/**
 * Splits the body into events at blank lines and hands each event's data to `onData`.
 * An event, or an unfinished rest of the buffer, over `limit` bytes fails, so a broken
 * stream cannot grow the page's memory without bound.
 */
export async function readSse(body: ReadableStream<Uint8Array> | null, onData: (data: string, event: string) => void, limit = SSE_MAX_BYTES): Promise<void> {
  if (!body) throw new SseError('流式响应内容为空')
  const reader = body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  const sizeOf = (s: string) => new TextEncoder().encode(s).length
  const flush = (final: boolean) => {
    for (;;) {
      const m = /\r\n\r\n|\n\n|\r\r/.exec(buffer)
      if (!m) break
      const block = buffer.slice(0, m.index)
      buffer = buffer.slice(m.index + m[0].length)
      if (block.length > limit / 4 && sizeOf(block) > limit) throw new SseError('流式响应事件过大')
      const { event, data } = parseEvent(block)
      if (data !== null) onData(data, event)
    }
    if (buffer.length > limit / 4 && sizeOf(buffer) > limit) throw new SseError('流式响应缓冲区过大')
    if (final && buffer.trim()) {
      const { event, data } = parseEvent(buffer)
      buffer = ''
      if (data !== null) onData(data, event)
    }
  }
  try {
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      buffer += decoder.decode(value, { stream: true })
      flush(false)
    }
    buffer += decoder.decode()
    flush(true)
  } finally {
    reader.releaseLock?.()
  }
}

export interface ChatChunk {
  id?: string
  content?: string
  usage?: Record<string, number>
}

/** One OpenAI chunk event: "[DONE]" and empty events give null; an `error` member fails. */
export function parseChatChunk(data: string): ChatChunk | null {
  const t = data.trim()
  if (!t || t === '[DONE]') return null
  let obj: Record<string, unknown>
  try {
    obj = JSON.parse(t)
  } catch {
    throw new SseError('流式响应格式错误')
  }
  if (!obj || typeof obj !== 'object') return null
  if (obj.error) {
    const e = obj.error as { message?: string } | string
    throw new SseError(typeof e === 'string' ? e : e?.message || '模型调用失败')
  }
  const out: ChatChunk = {}
  if (typeof obj.id === 'string' && obj.id) out.id = obj.id
  const choices = obj.choices as { delta?: { content?: unknown } }[] | undefined
  const c = Array.isArray(choices) ? choices[0]?.delta?.content : undefined
  if (typeof c === 'string') out.content = c
  if (obj.usage && typeof obj.usage === 'object') out.usage = obj.usage as Record<string, number>
  return out
}
