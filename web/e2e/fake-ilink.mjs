#!/usr/bin/env node
// A stand-in for WeChat's iLink bot platform on loopback, for the server scenarios. It speaks the
// four endpoints as the server's client calls them: the QR login ("get_bot_qrcode",
// "get_qrcode_status"), the long poll for a bot's messages ("getupdates") and "sendmessage".
// The QR login stays at "wait" until the scenario moves it on; a confirmed login hands out a bot
// token, and "getupdates" with that token holds until a message is queued for it or the hold ends.
//
// The scenario drives and reads it through /_fake/ (not part of the platform):
//   POST /_fake/qr       {status}       what the status polls of the current code answer from now on
//   POST /_fake/message  {from, text}   queue a text from a WeChat user for the confirmed bot
//   GET  /_fake/state                   every platform request so far, with its arrival time
//
// Run on its own (`node e2e/fake-ilink.mjs`) it prints "fake-ilink: <url>" and serves until SIGTERM.
import http from 'node:http'
import { randomBytes } from 'node:crypto'
import { fileURLToPath } from 'node:url'

const PREFIX = '/ilink/bot/'

export function startFakeILink({ hold = 2000 } = {}) {
  const run = randomBytes(3).toString('hex')
  const requests = []
  const tokens = new Map() // bot token -> { botId, queue: [], batches, waiters: Set }
  let codes = 0
  let qr = null // { qrcode, img, status }
  let lastToken = ''
  let messageId = 0
  let url = ''

  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body))
  }

  function newCode() {
    codes++
    const qrcode = `e2e-${run}-qr-${codes}`
    qr = { qrcode, img: `https://login.example.test/q/${qrcode}?bot_type=3`, status: 'wait' }
    return qr
  }

  function statusAnswer(code) {
    if (!qr || code !== qr.qrcode) return { status: 'expired' }
    if (qr.status !== 'confirmed') return { status: qr.status }
    if (!qr.token) {
      qr.token = randomBytes(16).toString('hex')
      qr.botId = `e2e-${run}-bot-${codes}@im.bot`
      tokens.set(qr.token, { botId: qr.botId, queue: [], batches: 0, waiters: new Set() })
      lastToken = qr.token
    }
    return { status: 'confirmed', bot_token: qr.token, ilink_bot_id: qr.botId, ilink_user_id: `owner-${run}@im.wechat`, baseurl: url }
  }

  function getUpdates(req, res, body, token) {
    const st = tokens.get(token)
    // A token the platform never issued is an expired session, as the platform says it.
    if (!st) return json(res, 200, { ret: -14, errcode: -14, errmsg: 'session timeout' })
    const cursor = typeof body.get_updates_buf === 'string' ? body.get_updates_buf : ''
    let done = false
    const answer = () => {
      if (done) return
      done = true
      clearTimeout(timer)
      st.waiters.delete(answer)
      const msgs = st.queue.splice(0)
      json(res, 200, { ret: 0, msgs, get_updates_buf: msgs.length ? `${token.slice(0, 8)}-cursor-${++st.batches}` : cursor })
    }
    const timer = setTimeout(answer, hold)
    st.waiters.add(answer)
    res.on('close', () => {
      done = true
      clearTimeout(timer)
      st.waiters.delete(answer)
    })
    if (st.queue.length) answer()
  }

  function control(req, res, path, body) {
    if (req.method === 'GET' && path === 'state') return json(res, 200, { requests, qr, botToken: lastToken })
    if (req.method === 'POST' && path === 'qr') {
      if (!qr) return json(res, 409, { error: 'no QR code handed out yet' })
      qr.status = String(body.status || 'wait')
      return json(res, 200, { qrcode: qr.qrcode })
    }
    if (req.method === 'POST' && path === 'message') {
      const st = tokens.get(lastToken)
      if (!st) return json(res, 409, { error: 'no confirmed bot yet' })
      const id = ++messageId
      const contextToken = `ctx-${run}-${id}`
      st.queue.push({
        seq: id,
        message_id: 7000000 + id,
        from_user_id: String(body.from),
        to_user_id: st.botId,
        create_time_ms: Date.now(),
        message_type: 1,
        message_state: 2,
        item_list: [{ type: 1, text_item: { text: String(body.text) } }],
        context_token: contextToken,
      })
      for (const wake of [...st.waiters]) wake()
      return json(res, 200, { contextToken })
    }
    return json(res, 404, { error: 'unknown control' })
  }

  const server = http.createServer((req, res) => {
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      const u = new URL(req.url, 'http://fake')
      let body = {}
      try {
        body = raw ? JSON.parse(raw) : {}
      } catch {
        body = { unparsable: raw }
      }
      if (u.pathname.startsWith('/_fake/')) return control(req, res, u.pathname.slice(7), body)
      if (!u.pathname.startsWith(PREFIX)) return json(res, 404, { errcode: 404, errmsg: 'not found' })
      const endpoint = u.pathname.slice(PREFIX.length)
      const auth = req.headers.authorization || ''
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : ''
      requests.push({ endpoint, at: Date.now(), method: req.method, query: Object.fromEntries(u.searchParams), headers: req.headers, body, token })
      if (endpoint === 'get_bot_qrcode' && req.method === 'GET') {
        const c = newCode()
        return json(res, 200, { qrcode: c.qrcode, qrcode_img_content: c.img })
      }
      if (endpoint === 'get_qrcode_status' && req.method === 'GET') return json(res, 200, statusAnswer(u.searchParams.get('qrcode')))
      if (endpoint === 'getupdates' && req.method === 'POST') return getUpdates(req, res, body, token)
      if (endpoint === 'sendmessage' && req.method === 'POST') {
        if (!tokens.has(token)) return json(res, 200, { ret: -14, errcode: -14, errmsg: 'session timeout' })
        return json(res, 200, { ret: 0 })
      }
      return json(res, 404, { errcode: 404, errmsg: 'unknown endpoint' })
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      url = `http://127.0.0.1:${server.address().port}`
      resolve({
        url,
        close: () =>
          new Promise((r) => {
            server.closeAllConnections?.()
            server.close(r)
          }),
      })
    })
  })
}

/** A client of the fake's /_fake/ controls, for the scenarios. */
export function iLinkControl(url) {
  const call = async (method, path, body) => {
    const r = await fetch(`${url}/_fake/${path}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) })
    const data = await r.json()
    if (!r.ok) throw new Error(`fake iLink ${path}: ${data.error}`)
    return data
  }
  return {
    url,
    state: () => call('GET', 'state'),
    setQrStatus: (status) => call('POST', 'qr', { status }),
    deliver: (from, text) => call('POST', 'message', { from, text }),
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fake = await startFakeILink()
  console.log(`fake-ilink: ${fake.url}`)
  const stop = () => fake.close().then(() => process.exit(0))
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}
