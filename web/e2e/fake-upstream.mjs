// A stand-in OpenAI-compatible upstream on loopback for the server scenarios.
import http from 'node:http'

export function startFakeUpstream({ answer = ['上游', '回答', '完成。'], usage = { prompt_tokens: 21, completion_tokens: 16, total_tokens: 37 } } = {}) {
  const requests = []
  const server = http.createServer((req, res) => {
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      let body = {}
      try {
        body = raw ? JSON.parse(raw) : {}
      } catch {}
      requests.push({ method: req.method, url: req.url, headers: req.headers, body })
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ object: 'list', data: [{ id: 'gpt-4o-mini', object: 'model' }] }))
      }
      if (!req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ error: { message: 'not found', type: 'invalid_request_error' } }))
      }
      const id = 'chatcmpl-fake-1'
      const created = Math.floor(Date.now() / 1000)
      const model = body.model || 'gpt-4o-mini'
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        return res.end(JSON.stringify({ id, object: 'chat.completion', created, model, choices: [{ index: 0, message: { role: 'assistant', content: answer.join('') }, finish_reason: 'stop' }], usage }))
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
      const send = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`)
      send({ id, object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }] })
      for (const w of answer) send({ id, object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta: { content: w }, finish_reason: null }] })
      send({ id, object: 'chat.completion.chunk', created, model, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })
      send({ id, object: 'chat.completion.chunk', created, model, choices: [], usage })
      res.end('data: [DONE]\n\n')
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ url: `http://127.0.0.1:${port}/v1`, requests, close: () => new Promise((r) => server.close(r)) })
    })
  })
}
