// A loopback proxy in front of the server for the scenarios that must break a stream halfway:
// it forwards everything as it comes and can cut the open message output streams at once.
import http from 'node:http'

export function startCutProxy(target) {
  const to = new URL(target)
  const streams = new Set()
  const streamBodies = []
  const server = http.createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks)
      const isStream = req.url.includes('/conversation/message/stream')
      if (isStream) {
        try {
          streamBodies.push(JSON.parse(body.toString() || '{}'))
        } catch {
          streamBodies.push({})
        }
      }
      const up = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers: { ...req.headers, host: to.host } }, (upRes) => {
        res.writeHead(upRes.statusCode, upRes.headers)
        upRes.pipe(res)
        if (!isStream) return
        const s = { res, upRes }
        streams.add(s)
        res.on('close', () => {
          streams.delete(s)
          upRes.destroy()
        })
      })
      up.on('error', () => res.destroy())
      up.end(body)
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        /** The bodies of the message stream requests, in the order they came. */
        streamBodies,
        get openStreams() {
          return streams.size
        },
        /** Breaks every open message stream as a lost connection would. */
        cut() {
          for (const s of streams) s.res.destroy()
        },
        close() {
          for (const s of streams) s.res.destroy()
          server.closeAllConnections?.()
          return new Promise((r) => server.close(r))
        },
      })
    })
  })
}
