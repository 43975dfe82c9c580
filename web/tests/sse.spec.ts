import { describe, expect, it } from 'vitest'
import { parseChatChunk, readSse } from '@/utils/sse'

function stream(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder()
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === 'string' ? enc.encode(ch) : ch)
      c.close()
    },
  })
}

async function collect(chunks: (string | Uint8Array)[], limit?: number): Promise<string[]> {
  const out: string[] = []
  await readSse(stream(chunks), (d) => out.push(d), limit)
  return out
}

describe('server-sent-event reader', () => {
  it('joins events split anywhere, also inside a multi-byte character', async () => {
    const bytes = new TextEncoder().encode('data: {"x":"你好"}\n\n')
    const cut = 14 // inside the three bytes of the first character
    const out = await collect(['da', 'ta: {"a":1}\r', '\n\r\ndata: line1\ndata: line2\n', '\n: comment\n\n', bytes.slice(0, cut), bytes.slice(cut), 'data: [DONE]'])
    expect(out).toEqual(['{"a":1}', 'line1\nline2', '{"x":"你好"}', '[DONE]'])
  })

  it('fails on an event or an unfinished buffer over the limit', async () => {
    const big = 'x'.repeat(2 * 1024 * 1024)
    await expect(collect([`data: ${big}\n\n`])).rejects.toThrow('流式响应事件过大')
    await expect(collect([`data: ${big.slice(0, 1024 * 1024)}`, big.slice(0, 1024 * 1024 + 10)])).rejects.toThrow('流式响应缓冲区过大')
    // just under the limit passes
    expect((await collect([`data: ${'y'.repeat(2 * 1024 * 1024 - 7)}\n\n`]))[0].length).toBe(2 * 1024 * 1024 - 7)
    await expect(collect(['data: 1234567890\n\n'], 8)).rejects.toThrow('流式响应事件过大')
  }, 30_000)

  it('refuses a response without a body', async () => {
    await expect(readSse(null, () => {})).rejects.toThrow('流式响应内容为空')
  })
})

describe('chat chunks', () => {
  it('reads content, id and usage, skips [DONE] and empty events, fails on error', () => {
    expect(parseChatChunk('[DONE]')).toBeNull()
    expect(parseChatChunk('  ')).toBeNull()
    expect(parseChatChunk('{"id":"req-1","choices":[{"delta":{"content":"Hi"}}]}')).toEqual({ id: 'req-1', content: 'Hi' })
    expect(parseChatChunk('{"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}}')).toEqual({ usage: { prompt_tokens: 3, completion_tokens: 5 } })
    expect(() => parseChatChunk('{"error":{"message":"访问 Token 未授权该模型"}}')).toThrow('访问 Token 未授权该模型')
  })
})
