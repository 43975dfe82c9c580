// Sample WeChat bot data and the administration routes of its page, for the browser tests only.
// The binding goes wait → scaned → confirmed, one step per status poll, and records when each poll came.
export function wechatBotFixture() {
  return {
    bots: [],
    contacts: { },
    messages: { },
    polls: [],
    webhookShown: new Set(),
    sent: [],
    qr: 'https://liteapp.weixin.qq.com/q/mock-bind-0001?qrcode=abc123',
  }
}

const ok = (data) => ({ code: '1', data, msg: '操作成功' })
const fail = (msg) => ({ code: '0', data: null, msg })
const NOW = () => Date.now()

export function wechatBotRoute(db, route, body, url) {
  const r = route.replace('ai-applications/wechat-bot/bot/', '')
  if (r.startsWith('bind/status/')) {
    db.polls.push(NOW())
    const step = db.polls.length
    if (step < 2) return ok({ status: 'WAITING' })
    if (step < 3) return ok({ status: 'SCANNED' })
    if (!db.bots.length) {
      db.bots.push({ id: '880000000000000001', name: '客服 Bot', botId: 'mock-bot@im.bot', status: 'ONLINE', enabled: true, lastError: '', messageCount: 1, connectedAt: NOW() })
      db.contacts['880000000000000001'] = [{ id: '1', userId: 'wx-user-1', lastMessage: '你好 <img src=x onerror=alert(1)>', messageCount: 1, lastActiveAt: NOW(), canSend: true }]
      db.messages['880000000000000001'] = [{ id: '1', direction: 'inbound', userId: 'wx-user-1', content: '你好 <img src=x onerror=alert(1)>', contentType: 'text', occurredAt: NOW() - 1000 }]
    }
    return ok({ status: 'CONFIRMED', bot: db.bots[0] })
  }
  switch (r) {
    case 'page': {
      const rows = db.bots.filter((b) => !body.status || b.status === body.status)
      return ok({ total: rows.length, page: 1, pageSize: body.pageSize || 10, records: rows })
    }
    case 'list':
      // refusedList: the code review's bot chooser falls back to a typed bot ID
      return db.refusedList ? fail('没有访问微信 Bot 的权限') : ok(db.bots)
    case 'bind/start':
      db.polls = []
      return ok({ sessionId: 'sess-1', qrCode: db.qr })
    case 'contacts':
      return ok(db.contacts[url.searchParams.get('botId')] ?? [])
    case 'messages': {
      const rows = [...(db.messages[body.botId] ?? [])].filter((m) => m.userId === body.userId).reverse()
      return ok({ total: rows.length, page: 1, pageSize: 100, records: rows })
    }
    case 'send': {
      db.sent.push(body)
      const m = { id: String(100 + db.sent.length), direction: 'outbound', userId: body.userId, content: body.content, contentType: 'text', occurredAt: NOW() }
      db.messages[body.botId].push(m)
      return ok(m)
    }
    case 'webhook/credentials': {
      const b = db.bots.find((x) => x.id === body.id)
      const first = !db.webhookShown.has(body.id) || body.rotateSecret
      db.webhookShown.add(body.id)
      return ok({ webhookUrl: `http://127.0.0.1/v1/apps/wechat-bot/webhook/${'w'.repeat(32)}`, ...(first ? { webhookSecret: 'sec-' + b.id } : {}) })
    }
    case 'enabled': {
      const b = db.bots.find((x) => x.id === body.id)
      b.enabled = body.enabled
      b.status = body.enabled ? 'CONNECTING' : 'DISABLED'
      return ok(true)
    }
    case 'delete':
      db.bots = db.bots.filter((x) => x.id !== body.id)
      return ok(true)
    default:
      return fail('not mocked')
  }
}
