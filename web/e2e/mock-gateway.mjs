// Sample gateway data and the administration routes of the gateway pages,
// for the browser tests only.
const NOW = Date.now()
const DAY = 86_400_000

export function gatewayFixture() {
  const providers = [
    { id: '101', name: 'OpenAI', code: 'openai', icon: '', protocol: 'openai', baseUrl: 'https://api.openai.com/v1', models: 'gpt-4o,gpt-4o-mini,o3-mini', timeoutMs: 60000, status: 1, remark: '主力供应商' },
    { id: '102', name: 'Claude 中转', code: 'corp-claude', icon: '', protocol: 'anthropic', baseUrl: 'https://relay.example.com', models: 'claude-sonnet-4,claude-haiku-4', timeoutMs: 120000, status: 1, remark: '' },
    { id: '103', name: '通义千问', code: 'bailian', icon: 'DASHSCOPE', protocol: 'qwen', baseUrl: 'https://dashscope.aliyuncs.com/compatible-mode/v1', models: 'qwen-max,qwen-plus', timeoutMs: 60000, status: 2, remark: '' },
    { id: '104', name: 'DeepSeek', code: 'deepseek', icon: 'deepseek', protocol: 'openai', baseUrl: 'https://api.deepseek.com', models: '', timeoutMs: 60000, status: 1, remark: '' },
  ]
  const proxies = [
    { id: '201', name: '香港出口代理', scheme: 'http', host: '10.0.8.21', port: 3128, username: 'relay', password: '********', region: '中国香港', status: 1, remark: 'kept' },
    { id: '202', name: '东京 SOCKS', scheme: 'socks5', host: 'tokyo.proxy.internal', port: 1080, username: '', password: '', region: '', status: 2, remark: '' },
  ]
  const channels = [
    {
      id: '301', providerId: '101', name: 'OpenAI 主线路', priority: 10, weight: 5, proxyId: '201', rpm: 600, tpm: 2000000, costMultiplier: 1.2, status: 1, remark: '线路备注',
      modelPricing: '[{"model":"gpt-4o","inputPricePerMTokens":2.5,"outputPricePerMTokens":10},{"model":"*","tokenPriceUnit":"perToken","inputPricePerMTokens":0.000001,"outputPricePerMTokens":0.000004}]',
      providerName: 'OpenAI', proxyName: '香港出口代理', availableModels: ['gpt-4o', 'gpt-4o-mini'], providerModels: ['gpt-4o', 'gpt-4o-mini', 'o3-mini'],
    },
    { id: '302', providerId: '102', name: 'Claude 备用', priority: 5, weight: 1, rpm: 0, tpm: 0, costMultiplier: 0, status: 1, remark: '', modelPricing: '[]', providerName: 'Claude 中转', availableModels: ['*'], providerModels: ['claude-sonnet-4', 'claude-haiku-4'] },
  ]
  const accounts = [
    { id: '401', channelId: '301', name: 'openai-主账号', apiKey: '********', models: '{"gpt-4o":"gpt-4o-2024-11-20","gpt-4o-mini":"gpt-4o-mini"}', status: 1, remark: '财务部付费', channelName: 'OpenAI 主线路', providerName: 'OpenAI' },
    { id: '402', channelId: '399', name: '遗留账号', apiKey: '', models: '{}', status: 2, remark: '', channelName: '', providerName: '' },
  ]
  const tags = [
    { id: '501', name: '研发', remark: '研发团队的密钥', sort: 1 },
    { id: '502', name: '生产', remark: '', sort: 2 },
  ]
  const tokens = [
    {
      id: '601', channelId: '301', name: '研发团队', models: 'gpt-4o,gpt-4o-mini', rpm: 60, tpm: 0, quotaAmount: 50, usedAmount: 37.512345, successCount: 1820, failureCount: 12,
      promptTokensTotal: 8_200_000, completionTokensTotal: 2_100_000, reasoningTokensTotal: 0, cacheReadTokensTotal: 920_000, cacheWriteTokensTotal: 0, lastUsedAt: NOW - 3_600_000,
      expireAt: 0, status: 1, remark: 'IDE 插件', tagIds: ['501'], channelName: 'OpenAI 主线路', providerName: 'OpenAI', tags: [tags[0]],
      ipRule: '{"enabled":true,"whitelist":["10.0.0.0/8","192.168.1.7"],"blacklist":[]}', rateLimitRule: '{"enabled":true,"fiveHourAmount":5,"dayAmount":20,"sevenDayAmount":0}',
    },
    {
      id: '602', channelId: '302', name: 'CI 流水线', models: 'claude-sonnet-4', rpm: 120, tpm: 0, quotaAmount: 0, usedAmount: 3.2, successCount: 340, failureCount: 0,
      promptTokensTotal: 1_200_000, completionTokensTotal: 300_000, cacheReadTokensTotal: 0, lastUsedAt: NOW - DAY, expireAt: NOW + 30 * DAY, status: 1, remark: '',
      channelName: 'Claude 备用', providerName: 'Claude 中转', tags: [], ipRule: '{"enabled":false,"whitelist":[],"blacklist":[]}', rateLimitRule: '{"enabled":false,"fiveHourAmount":0,"dayAmount":0,"sevenDayAmount":0}',
    },
    { id: '603', channelId: '399', name: '旧项目', models: '*', rpm: 60, tpm: 0, quotaAmount: 10, usedAmount: 10, successCount: 0, failureCount: 3, lastUsedAt: 0, expireAt: 0, status: 2, remark: '', tags: [], ipRule: '', rateLimitRule: '' },
  ]
  const models = ['gpt-4o', 'claude-sonnet-4', 'gpt-4o-mini', 'qwen-max', 'o3-mini']
  const logs = Array.from({ length: 23 }, (_, i) => {
    const ok = i % 7 !== 3
    const p = 800 + ((i * 937) % 4000)
    const c = ok ? 120 + ((i * 311) % 900) : 0
    return {
      id: String(9000 + i), requestId: `req_${(0x5f3a1c + i * 7919).toString(16)}b2e4`, accessTokenId: i % 3 ? '601' : '602', providerId: '101', channelId: '301',
      model: models[i % models.length], path: '/v1/chat/completions', method: 'POST', clientIp: '10.0.3.' + (10 + i), statusCode: ok ? (i === 1 ? 499 : 200) : 429,
      promptTokens: p, completionTokens: c, reasoningTokens: i % 4 === 0 ? 64 : 0, cacheReadTokens: i % 2 ? 256 : 0, cacheWriteTokens: 0,
      inputImages: i === 5 ? 2 : 0, outputImages: 0, inputImageTokens: i === 5 ? 1530 : 0, outputImageTokens: 0, totalTokens: p + c + (i % 2 ? 256 : 0),
      pricingModel: ok ? (i % 2 ? 'gpt-4o' : '*') : '', standardCost: ok ? 0.0021 + i * 0.0001 : 0, cost: ok ? (0.0021 + i * 0.0001) * 1.2 : 0, costMultiplier: 1.2,
      latencyMs: 420 + ((i * 577) % 3000), success: ok ? 1 : 2, errorMessage: ok ? '' : '渠道账号已触发限流', createdAt: NOW - i * 1_800_000,
    }
  })
  return { providers, proxies, channels, accounts, tags, tokens, logs }
}

function summary(startAt, endAt) {
  const days = startAt && endAt ? Math.round((endAt + 1 - startAt) / DAY) : 7
  const trend = Array.from({ length: days }, (_, i) => {
    const d = new Date((startAt || NOW - 6 * DAY) + i * DAY)
    const base = 180_000 + Math.round(90_000 * Math.sin(i / 1.7) + i * 21_000)
    const p = Math.round(base * 0.68)
    const c = Math.round(base * 0.22)
    const cache = base - p - c
    const pad = (n) => String(n).padStart(2, '0')
    return { date: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, promptTokens: p, completionTokens: c, cacheTokens: cache, totalTokens: base }
  })
  const total = trend.reduce((a, t) => a + t.totalTokens, 0)
  return {
    modelDistribution: [
      { model: 'gpt-4o', callCount: 1210, tokenCount: Math.round(total * 0.46), cost: 18.42 },
      { model: 'claude-sonnet-4', callCount: 640, tokenCount: Math.round(total * 0.27), cost: 11.9 },
      { model: 'gpt-4o-mini', callCount: 980, tokenCount: Math.round(total * 0.15), cost: 0.88 },
      { model: 'qwen-max', callCount: 210, tokenCount: Math.round(total * 0.08), cost: 1.31 },
      { model: 'o3-mini', callCount: 90, tokenCount: Math.round(total * 0.04), cost: 0.52 },
    ],
    tokenTrend: trend,
    channelStatistics: [
      { channelId: '301', channelName: 'OpenAI 主线路', callCount: 2280, successCount: 2251, successRate: 98.73, tokenCount: Math.round(total * 0.61), cost: 21.3, avgLatencyMs: 1840 },
      { channelId: '302', channelName: 'Claude 备用', callCount: 640, successCount: 566, successRate: 88.44, tokenCount: Math.round(total * 0.27), cost: 11.9, avgLatencyMs: 2630 },
      { channelId: '303', channelName: '千问直连', callCount: 210, successCount: 150, successRate: 71.43, tokenCount: Math.round(total * 0.12), cost: 1.83, avgLatencyMs: 640 },
    ],
    providerCount: 4, channelCount: 2, tokenCount: 3, proxyCount: 2,
    callCount: 3130, successCount: 2967, errorCount: 163,
    totalTokens: total, promptTokens: Math.round(total * 0.68), completionTokens: Math.round(total * 0.22), reasoningTokens: 41_200,
    cacheReadTokens: Math.round(total * 0.09), cacheWriteTokens: Math.round(total * 0.01), standardCost: 28.45, totalCost: 33.03,
  }
}

export const MOCK_KEY = 'sk-' + 'Q'.repeat(10) + 'mockGatewayKey0123456789abcdef01'

/** Answers a gateway route: { json } for an envelope, { stream } for server-sent events, or null. */
export function gatewayRoute(db, route, body, url, opts) {
  const ok = (data) => ({ json: { code: '1', data, msg: '操作成功' } })
  const fail = (msg) => ({ json: { code: '0', data: null, msg } })
  const pageOf = (list, fields) => {
    const kw = String(body.keyword || '').toLowerCase()
    const hit = kw ? list.filter((r) => fields.some((f) => String(r[f] ?? '').toLowerCase().includes(kw))) : list
    const page = Math.max(1, Number(body.page) || 1)
    const size = Math.max(1, Number(body.pageSize) || 10)
    return ok({ total: hit.length, page, pageSize: size, records: hit.slice((page - 1) * size, page * size) })
  }
  const tables = { provider: 'providers', proxy: 'proxies', channel: 'channels', 'channel-account': 'accounts', token: 'tokens' }
  const m = /^ai\/gateway\/(provider|proxy|channel|channel-account|token)\/(page|save|change-status|delete)$/.exec(route)
  if (m) {
    const list = db[tables[m[1]]]
    if (m[2] === 'page') return pageOf(list, ['name', 'code', 'models', 'host', 'region', 'providerName', 'channelName'])
    if (m[2] === 'change-status') {
      const r = list.find((x) => x.id === body.id)
      if (r) r.status = body.status
      return ok(true)
    }
    if (m[2] === 'delete') {
      if (m[1] === 'provider' && db.channels.some((c) => body.ids.includes(c.providerId))) return fail('供应商仍有关联渠道，不能删除')
      db[tables[m[1]]] = list.filter((x) => !body.ids.includes(x.id))
      return ok(true)
    }
    // save
    if (body.id) {
      const i = list.findIndex((x) => x.id === body.id)
      if (i >= 0) list[i] = { ...list[i], ...body }
      return m[1] === 'token' ? ok({ success: true }) : ok(true)
    }
    const rec = { ...body, id: String(700 + list.length + Math.floor(Math.random() * 100)) }
    list.unshift(rec)
    return m[1] === 'token' ? ok({ success: true, token: MOCK_KEY }) : ok(true)
  }
  switch (route) {
    case 'ai/gateway/summary':
      return ok(summary(Number(url.searchParams.get('startAt')) || 0, Number(url.searchParams.get('endAt')) || 0))
    case 'ai/gateway/log/page':
      return pageOf(
        db.logs.filter((l) => !body.success || l.success === body.success),
        ['requestId', 'model', 'path', 'clientIp', 'errorMessage'],
      )
    case 'ai/gateway/token/raw':
      return ok({ token: MOCK_KEY })
    case 'ai/gateway/token/reset':
      return ok({ token: MOCK_KEY.replace('Q', 'R') })
    case 'ai/gateway/token/update-tags': {
      const t = db.tokens.find((x) => x.id === body.id)
      if (t) {
        t.tagIds = body.tagIds
        t.tags = db.tags.filter((g) => body.tagIds.includes(g.id))
      }
      return ok(true)
    }
    case 'ai/gateway/token/statistics': {
      const items = db.tokens.map((t, i) => ({
        tokenId: t.id, tokenName: t.name, status: t.status, callCount: (t.successCount || 0) + (t.failureCount || 0), successCount: t.successCount || 0, failureCount: t.failureCount || 0,
        promptTokens: t.promptTokensTotal || 0, completionTokens: t.completionTokensTotal || 0, reasoningTokens: i ? 0 : 52_000, cacheReadTokens: t.cacheReadTokensTotal || 0, cacheWriteTokens: i ? 0 : 40_000,
        totalTokens: (t.promptTokensTotal || 0) + (t.completionTokensTotal || 0) + (t.cacheReadTokensTotal || 0), lastUsedAt: t.lastUsedAt || 0,
      }))
      const size = Math.max(1, Number(body.pageSize) || 10)
      const mine = opts.keySession ? items.filter((x) => x.tokenId === '601') : items
      return ok({
        startAt: body.startAt || 0, endAt: body.endAt || 0, total: mine.length, page: 1, pageSize: size, tokenCount: mine.length, activeTokenCount: mine.filter((x) => x.callCount).length,
        callCount: mine.reduce((a, x) => a + x.callCount, 0), successCount: mine.reduce((a, x) => a + x.successCount, 0), failureCount: mine.reduce((a, x) => a + x.failureCount, 0),
        totalTokens: mine.reduce((a, x) => a + x.totalTokens, 0),
        modelStatistics: [
          { model: 'gpt-4o', callCount: 1210, successCount: 1200, failureCount: 10, promptTokens: 6_100_000, completionTokens: 1_500_000, reasoningTokens: 52_000, cacheReadTokens: 700_000, cacheWriteTokens: 0, totalTokens: 8_300_000, cost: 28.1, avgLatencyMs: 1830, lastUsedAt: NOW },
          { model: 'gpt-4o-mini', callCount: 622, successCount: 620, failureCount: 2, promptTokens: 2_100_000, completionTokens: 600_000, reasoningTokens: 0, cacheReadTokens: 220_000, cacheWriteTokens: 0, totalTokens: 2_920_000, cost: 1.42, avgLatencyMs: 640, lastUsedAt: NOW - DAY },
        ],
        items: mine.slice(0, size),
      })
    }
    case 'ai/gateway/token-tag/list':
      return ok(db.tags)
    case 'ai/gateway/token-tag/save':
      if (body.id) Object.assign(db.tags.find((t) => t.id === body.id) || {}, body)
      else db.tags.push({ ...body, id: String(550 + db.tags.length) })
      return ok(true)
    case 'ai/gateway/token-tag/sort':
      db.tags.forEach((t) => (t.sort = body.ids.indexOf(t.id) + 1))
      return ok(true)
    case 'ai/gateway/token-tag/delete':
      db.tags = db.tags.filter((t) => !body.ids.includes(t.id))
      return ok(true)
    case 'ai/gateway/chat/stream':
      return {
        stream: async (res) => {
          res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
          const words = ['你好！', '我是', '网关', '测试', '助手，', '很高兴', '为你', '服务。']
          for (const w of words) {
            const ev = `data: ${JSON.stringify({ id: 'chatcmpl-mock-1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: w } }] })}\n\n`
            // split each event in two writes to exercise the reader
            res.write(ev.slice(0, 17))
            await new Promise((r) => setTimeout(r, 30))
            res.write(ev.slice(17))
          }
          res.write(`data: ${JSON.stringify({ id: 'chatcmpl-mock-1', choices: [], usage: { prompt_tokens: 21, completion_tokens: 16, total_tokens: 37 } })}\n\n`)
          res.end('data: [DONE]\n\n')
        },
      }
    default:
      return null
  }
}
