// Sample remote agents, their administration routes and the agent-event stream, for the browser
// tests only. `emit` writes an event to every open stream.
export function remoteAgentFixture() {
  const db = {
    agents: [
      { id: '910000000000000001', agentKey: 'build-01', name: '构建机 01', status: 'OFFLINE', workspaceRoot: '.', codexCommand: 'codex', codexArgs: [], claudeCommand: 'claude', claudeArgs: [], pollWaitSeconds: 25, requestTimeoutSeconds: 40, logFile: '', hostname: '' },
    ],
    streams: new Set(),
    eventUrls: [],
    conversations: [],
    messages: [],
    // chunks by assistant message id; a scenario pushes chunks and sets the message status to script a turn
    chunks: {},
    messageStreams: new Set(),
    // route → text: the next call of that route is refused with it
    refusals: {},
    nextId: 920000000000000001n,
    emit(event, data) {
      for (const res of db.streams) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`)
    },
  }
  return db
}

const ok = (data) => ({ code: '1', data, msg: '操作成功' })
const fail = (msg) => ({ code: '0', data: null, msg })

const FINAL = ['COMPLETED', 'FAILED', 'PAUSED', 'CANCELLED']

// The message output stream as the server writes it: new chunks, then "done" once the message is
// final, else "status" and another poll.
function messageStream(db, body, res) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
  let cursor = Math.max(0, Number(body.afterSequence) || 0)
  const state = { res, messageId: body.messageId, afterSequence: cursor }
  db.messageStreams.add(state)
  let timer
  const end = () => {
    clearTimeout(timer)
    db.messageStreams.delete(state)
    res.end()
  }
  res.on('close', () => {
    clearTimeout(timer)
    db.messageStreams.delete(state)
  })
  const poll = () => {
    const m = db.messages.find((x) => x.id === body.messageId)
    if (!m) {
      res.write(`event: error\ndata: ${JSON.stringify({ message: 'record not found' })}\n\n`)
      return end()
    }
    for (const c of (db.chunks[m.id] ?? []).filter((c) => c.sequence > cursor)) {
      res.write(`event: chunk\ndata: ${JSON.stringify({ messageId: m.id, ...c })}\n\n`)
      cursor = c.sequence
    }
    if (FINAL.includes(m.status)) {
      res.write(`event: done\ndata: ${JSON.stringify(m)}\n\n`)
      return end()
    }
    res.write(`event: status\ndata: ${JSON.stringify(m)}\n\n`)
    timer = setTimeout(poll, 100)
  }
  poll()
}

/** Opens the agent-event or a message stream on `res` when the route is one; true when handled. */
export function remoteAgentStream(db, route, req, res, body = {}) {
  if (route === 'ai-applications/remote-agent/conversation/message/stream') {
    db.eventUrls.push(req.url)
    messageStream(db, body, res)
    return true
  }
  if (route !== 'ai-applications/remote-agent/agent/events') return false
  db.eventUrls.push(req.url)
  if (req.headers.accesstoken !== 'mock-access') {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify({ code: '2', data: null, msg: 'the token has expired' }))
    return true
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
  res.write('event: ready\ndata: {}\n\n')
  db.streams.add(res)
  res.on('close', () => db.streams.delete(res))
  return true
}

export function remoteAgentRoute(db, route, body, url) {
  const r = route.replace('ai-applications/remote-agent/', '')
  const id = url.searchParams.get('id')
  switch (r) {
    case 'agent/page': {
      const rows = db.agents.filter((a) => (!body.status || a.status === body.status) && (!body.keyword || a.name.includes(body.keyword) || a.agentKey.includes(body.keyword)))
      return ok({ total: rows.length, page: body.page || 1, pageSize: body.pageSize || 20, records: rows })
    }
    case 'agent/create': {
      if (db.agents.some((a) => a.agentKey === body.agentKey)) return fail('Agent Key 已存在')
      const a = { ...body, id: String(910000000000000001n + BigInt(db.agents.length)), status: 'OFFLINE', hostname: '' }
      db.agents.push(a)
      db.emit('agent', { action: 'upsert', agent: a })
      return ok({ agent: a, registrationToken: 'rat_' + 'x'.repeat(40), configYaml: `server:\n  url: http://127.0.0.1\nagent:\n  key: ${a.agentKey}\n  registration-token: rat_${'x'.repeat(40)}\n` })
    }
    case 'agent/update': {
      const a = db.agents.find((x) => x.id === body.id)
      Object.assign(a, body)
      return ok(a)
    }
    case 'agent/rotate-token':
      return ok({ agent: db.agents.find((x) => x.id === id), registrationToken: 'rat_' + 'y'.repeat(40), configYaml: 'server: {}\n' })
    case 'agent/status': {
      const a = db.agents.find((x) => x.id === body.id)
      a.status = body.enabled ? 'OFFLINE' : 'DISABLED'
      return ok(true)
    }
    case 'agent/delete':
      db.agents = db.agents.filter((x) => x.id !== body.id)
      return ok(true)
    case 'agent/get':
      return ok({ agent: db.agents.find((x) => x.id === id), heartbeats: [], conversations: [] })
    default:
      return conversationRoute(db, r, body, id)
  }
}

const newId = (db) => String(db.nextId++)

function conversationRoute(db, r, body, id) {
  const now = Date.now()
  const conv = (cid) => db.conversations.find((c) => c.id === cid)
  const assistant = (mid) => db.messages.find((m) => m.id === mid && m.role === 'ASSISTANT')
  if (db.refusals[r]) {
    const msg = db.refusals[r]
    delete db.refusals[r]
    return fail(msg)
  }
  switch (r) {
    case 'conversation/create': {
      const c = { id: newId(db), agentId: body.agentId, title: body.title || '新会话', cliType: body.cliType, permissionMode: body.permissionMode, workingDirectory: body.workingDirectory, status: 'ACTIVE', pinned: false, pinnedAt: 0, lastMessageAt: now, controlMode: 'WEB', createdAt: now }
      db.conversations.push(c)
      return ok(c)
    }
    case 'conversation/page': {
      const rows = db.conversations.filter((c) => c.agentId === body.agentId).sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.lastMessageAt - a.lastMessageAt)
      return ok({ total: rows.length, page: 1, pageSize: body.pageSize, records: rows })
    }
    case 'conversation/get': {
      const c = conv(id)
      return c ? ok({ conversation: c, messages: db.messages.filter((m) => m.conversationId === id) }) : fail('record not found')
    }
    case 'conversation/pin': {
      const c = conv(body.id)
      Object.assign(c, { pinned: body.pinned, pinnedAt: body.pinned ? now : 0 })
      return ok(c)
    }
    case 'conversation/rename':
      return ok(Object.assign(conv(body.id), { title: body.title }))
    case 'conversation/delete':
      db.conversations = db.conversations.filter((c) => c.id !== body.id)
      db.messages = db.messages.filter((m) => m.conversationId !== body.id)
      return ok(true)
    case 'conversation/message/send': {
      const c = conv(body.conversationId)
      if (c.controlMode === 'WECHAT') return fail('该会话已由微信 Bot 接管，Web 端已暂停控制')
      const seq = db.messages.filter((m) => m.conversationId === c.id).length
      const base = { conversationId: c.id, agentId: c.agentId, createdAt: now, updatedAt: now }
      const user = { ...base, id: newId(db), sequence: seq + 1, role: 'USER', status: 'COMPLETED', content: body.content, createdBy: 'admin' }
      const reply = { ...base, id: newId(db), sequence: seq + 2, role: 'ASSISTANT', status: 'PENDING', content: '', createdBy: 'remote-agent' }
      db.messages.push(user, reply)
      if (c.title === '新会话') c.title = body.content.slice(0, 30)
      c.lastMessageAt = now
      return ok({ userMessage: user, assistantMessage: reply })
    }
    case 'conversation/task/pause': {
      const m = assistant(body.messageId)
      if (FINAL.includes(m.status) && m.status !== 'PAUSED') return fail('已结束的任务不能暂停')
      m.status = 'PAUSED'
      return ok(m)
    }
    case 'conversation/task/resume': {
      const m = assistant(body.messageId)
      if (m.status !== 'PAUSED') return fail('仅已暂停的任务可以恢复')
      Object.assign(m, { status: 'PENDING', content: '' })
      db.chunks[m.id] = []
      return ok(m)
    }
    case 'conversation/task/cancel': {
      const m = assistant(body.messageId)
      if (FINAL.includes(m.status)) return fail('已结束的任务不能取消')
      Object.assign(m, { status: 'CANCELLED', errorMessage: '任务已取消' })
      return ok(m)
    }
    case 'conversation/takeover/start': {
      const c = conv(body.id)
      return ok(Object.assign(c, { controlMode: 'WECHAT', wechatBotId: body.botId, wechatUserId: body.userId, wechatTakeoverAt: now }))
    }
    case 'conversation/takeover/stop': {
      const c = conv(body.id)
      Object.assign(c, { controlMode: 'WEB' })
      delete c.wechatBotId
      delete c.wechatUserId
      delete c.wechatTakeoverAt
      return ok(c)
    }
    default:
      return fail('not mocked')
  }
}
