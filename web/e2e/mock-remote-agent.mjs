// Sample remote agents, their administration routes and the agent-event stream, for the browser
// tests only. `emit` writes an event to every open stream.
export function remoteAgentFixture() {
  const db = {
    agents: [
      { id: '910000000000000001', agentKey: 'build-01', name: '构建机 01', status: 'OFFLINE', workspaceRoot: '.', codexCommand: 'codex', codexArgs: [], claudeCommand: 'claude', claudeArgs: [], pollWaitSeconds: 25, requestTimeoutSeconds: 40, logFile: '', hostname: '' },
    ],
    streams: new Set(),
    eventUrls: [],
    emit(event, data) {
      for (const res of db.streams) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`)
    },
  }
  return db
}

const ok = (data) => ({ code: '1', data, msg: '操作成功' })
const fail = (msg) => ({ code: '0', data: null, msg })

/** Opens the agent-event stream on `res` when the route is it; true when handled. */
export function remoteAgentStream(db, route, req, res) {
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
    default:
      return fail('not mocked')
  }
}
