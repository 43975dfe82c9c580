// A static server for the built client plus a stand-in for the few sign-in
// routes, so the shell can be driven in a browser without the real server.
import fs from 'node:fs'
import http from 'node:http'
import zlib from 'node:zlib'
import path from 'node:path'
import { constants, generateKeyPairSync, privateDecrypt, randomUUID } from 'node:crypto'
import { gatewayFixture, gatewayRoute } from './mock-gateway.mjs'
import { codeReviewFixture, codeReviewRoute } from './mock-code-review.mjs'
import { wechatBotFixture, wechatBotRoute } from './mock-wechat-bot.mjs'
import { remoteAgentFixture, remoteAgentRoute, remoteAgentStream } from './mock-remote-agent.mjs'

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.ico': 'image/x-icon', '.jpg': 'image/jpeg', '.png': 'image/png', '.json': 'application/json' }

const MENU = [
  { name: 'Dashboard', path: '/dashboard', component: 'views/Dashboard', meta: { title: '仪表盘', icon: 'lucide:layout-dashboard', type: 1, hidden: false, order: 300 } },
  {
    name: 'AiGateway', path: '/ai-gateway', redirect: '/ai-gateway/overview', component: 'layout.base', meta: { title: 'AI 网关', icon: 'lucide:bot', type: 1, order: 200 },
    children: [
      { name: 'AiGatewayOverview', path: '/ai-gateway/overview', component: 'views/ai-gateway/overview/Overview', meta: { title: '数据概览', icon: 'lucide:bot', type: 1, order: 700 } },
      { name: 'AiGatewayProviders', path: '/ai-gateway/providers', component: 'views/ai-gateway/providers/ProviderManagement', meta: { title: 'LLM 供应商', icon: 'lucide:network', type: 1, order: 600 } },
      { name: 'AiGatewayChannels', path: '/ai-gateway/channels', component: 'views/ai-gateway/channels/ChannelManagement', meta: { title: '路由渠道', icon: 'lucide:route', type: 1, order: 500 } },
      { name: 'AiGatewayChannelAccounts', path: '/ai-gateway/channel-accounts', component: 'views/ai-gateway/channel-accounts/ChannelAccountManagement', meta: { title: '渠道账号', icon: 'lucide:key-square', type: 1, order: 400 } },
      { name: 'AiGatewayTokens', path: '/ai-gateway/tokens', component: 'views/ai-gateway/tokens/AccessTokenManagement', meta: { title: 'API 密钥', icon: 'lucide:key-round', type: 1, order: 300 } },
      { name: 'AiGatewayProxies', path: '/ai-gateway/proxies', component: 'views/ai-gateway/proxies/ProxyManagement', meta: { title: 'IP 代理池', icon: 'lucide:globe', type: 1, order: 200 } },
      { name: 'AiGatewayLogs', path: '/ai-gateway/logs', component: 'views/ai-gateway/calllogs/CallLogsManagement', meta: { title: '调用日志', icon: 'lucide:scroll-text', type: 1, order: 100 } },
    ],
  },
  {
    name: 'Settings', path: '/settings', redirect: '/settings/users', component: 'layout.base', meta: { title: '系统设置', icon: 'lucide:settings', type: 1, order: 100 },
    children: [
      { name: 'SettingsUsers', path: '/settings/users', component: 'views/settings/users/UserManagement', meta: { title: '用户管理', icon: 'lucide:users', type: 1, order: 500 } },
      { name: 'SettingsRoles', path: '/settings/roles', component: 'views/settings/roles/RoleManagement', meta: { title: '角色管理', icon: 'lucide:shield', type: 1, order: 400 } },
      { name: 'SettingsMenus', path: '/settings/menus', component: 'views/settings/menus/MenuManagement', meta: { title: '菜单管理', icon: 'lucide:list-tree', type: 1, order: 300 } },
      { name: 'SettingsAccount', path: '/settings/account', component: 'views/settings/account/AccountSettings', meta: { title: '账户设置', icon: 'lucide:user-cog', type: 1, order: 200 } },
      { name: 'MyMessages', path: '/settings/messages', component: 'views/settings/messages/MyMessages', meta: { title: '我的消息', icon: 'lucide:bell', type: 1, order: 100 } },
    ],
  },
  { name: 'CustomTool', path: '/tools/custom', component: 'views/tools/CustomTool', meta: { title: '自定义工具', icon: 'wrench', type: 1, order: 60 } },
  { name: 'Docs', path: 'https://example.com/docs', component: '', meta: { title: '外部文档', icon: 'lucide:book-open', type: 3, order: 50 } },
]

// Just enough administration data for the settings pages to render.
const T = 1781936428406
const SYS = {
  users: [
    { id: '1', username: 'admin', nickName: 'Administrator', email: 'admin@example.com', phone: '13800000000', status: 1, sex: 1, jobNum: 'A001', loginTime: T, createdAt: T },
    { id: '2', username: 'alice', realName: '王丽', email: 'alice@example.com', status: 1, sex: 2, createdAt: T },
    { id: '3', username: 'bob', nickName: 'Bob', status: 2, sex: 1, createdAt: T },
  ],
  roles: [
    { id: '1', name: '系统管理员', alias: 'systemAdmin', status: 1, sort: 1, createdAt: T, updatedAt: T },
    { id: '5', name: '运维', alias: 'ops', remark: '网关日常运维', status: 1, sort: 0, createdAt: T },
  ],
  tree: [
    { id: '10001', pid: '1', title: '仪表盘', alias: 'Dashboard', type: 1, path: '/dashboard', icon: 'lucide:layout-dashboard', status: 1, sort: 300, component: 'views/Dashboard', hidden: false, keepAlive: true, query: '{}', updatedAt: T },
    { id: '10002', pid: '1', title: 'AI 网关', alias: 'AiGateway', type: 1, path: '/ai-gateway', redirect: '/ai-gateway/overview', icon: 'lucide:bot', status: 1, sort: 200, component: 'layout.base', hidden: false, keepAlive: false, query: '{}', updatedAt: T,
      children: [
        { id: '10003', pid: '10002', title: '数据概览', alias: 'AiGatewayOverview', type: 1, path: '/ai-gateway/overview', icon: 'lucide:bot', status: 1, sort: 700, component: 'views/ai-gateway/overview/Overview', hidden: false, keepAlive: false, query: '{}' },
        { id: '10004', pid: '10002', title: 'LLM 供应商', alias: 'AiGatewayProviders', type: 1, path: '/ai-gateway/providers', icon: 'lucide:network', status: 2, sort: 600, component: 'views/ai-gateway/providers/ProviderManagement', hidden: false, keepAlive: false, query: '{}' },
      ] },
    { id: '10010', pid: '1', title: '系统设置', alias: 'Settings', type: 1, path: '/settings', redirect: '/settings/users', icon: 'lucide:settings', status: 1, sort: 100, component: 'layout.base', hidden: false, keepAlive: false, query: '{}',
      children: [
        { id: '10011', pid: '10010', title: '用户管理', alias: 'SettingsUsers', type: 1, path: '/settings/users', icon: 'lucide:users', status: 1, sort: 500, component: 'views/settings/users/UserManagement', hidden: false, keepAlive: true, query: '{}' },
        { id: '10012', pid: '10010', title: '角色管理', alias: 'SettingsRoles', type: 1, path: '/settings/roles', icon: 'lucide:shield', status: 1, sort: 400, component: 'views/settings/roles/RoleManagement', hidden: false, keepAlive: true, query: '{}' },
      ] },
  ],
}

// An SVG stands in for the captcha PNG; the page only shows it.
const CAPTCHA_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="160" height="50"><rect width="160" height="50" fill="#f1f5f9"/><text x="80" y="34" font-size="26" font-family="monospace" text-anchor="middle" fill="#334155">AB7K</text></svg>`

const brotliCache = new Map()
function brotli(file) {
  let b = brotliCache.get(file)
  if (!b) {
    b = zlib.brotliCompressSync(fs.readFileSync(file), { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } })
    brotliCache.set(file, b)
  }
  return b
}

export function startMockServer({ distDir, users = { admin: 'secret123' } }) {
  const keys = new Map()
  const captchas = new Map()
  const calls = []
  const gateway = gatewayFixture()
  const codeReview = codeReviewFixture()
  const wechatBot = wechatBotFixture()
  const remoteAgent = remoteAgentFixture()
  const ok = (data) => ({ code: '1', data, msg: '操作成功' })
  const fail = (msg) => ({ code: '0', data: null, msg })

  function api(route, body, req) {
    switch (route) {
      case 'captcha': {
        const token = randomUUID()
        captchas.set(token, 'AB7K')
        return ok({ token, base64Image: 'data:image/svg+xml;base64,' + Buffer.from(CAPTCHA_SVG).toString('base64') })
      }
      case 'public-key': {
        const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 })
        const uuid = randomUUID().replace(/-/g, '')
        keys.set(uuid, privateKey)
        return ok({ uuid, publicKey: publicKey.export({ type: 'spki', format: 'der' }).toString('base64') })
      }
      case 'login': {
        if (String(captchas.get(body.captchaToken) || '').toLowerCase() !== String(body.captchaCode || '').toLowerCase()) return fail('captcha is incorrect')
        const key = keys.get(body.uuid)
        keys.delete(body.uuid)
        if (!key) return fail('login key expired; refresh and try again')
        let username, password
        try {
          const open = (b) => privateDecrypt({ key, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, Buffer.from(b, 'base64')).toString('utf8')
          username = open(body.username)
          password = open(body.password)
        } catch {
          return fail('failed to decrypt login parameters')
        }
        if (users[username] !== password) return fail('invalid username or password')
        return ok({ user: { id: '1', username, nickName: 'Administrator', email: 'admin@example.com', status: 1 }, token: 'mock-access', refreshToken: 'mock-refresh', loginType: 'account' })
      }
      case 'token-authorize':
        if (String(captchas.get(body.captchaToken) || '').toLowerCase() !== String(body.captchaCode || '').toLowerCase()) return fail('captcha is incorrect')
        if (body.token !== 'sk-mock') return fail('API Token is invalid or disabled')
        return ok({ user: { id: '77', username: 'ci-key', nickName: 'ci-key', status: 1 }, token: 'mock-key-session', refreshToken: '', loginType: 'api_token', expiresAt: Date.now() + 7 * 864e5 })
      case 'sys/user/page':
        return ok({ total: SYS.users.length, page: body.page || 1, pageSize: body.pageSize || 10, records: SYS.users.filter((u) => !body.username || u.username.includes(body.username)) })
      case 'sys/user/info':
        return ok(SYS.users[0])
      case 'sys/user/get':
        return ok({ ...SYS.users.find((u) => u.id === new URL(req.url, 'http://x').searchParams.get('id')), roleIds: ['1'] })
      case 'sys/role/list':
        return ok(SYS.roles)
      case 'sys/role/page':
        return ok({ total: SYS.roles.length, page: 1, pageSize: 10, records: SYS.roles })
      case 'sys/role/get':
        return ok({ ...SYS.roles[0], resourceIds: [] })
      case 'sys/resource/list-tree':
        return ok(SYS.tree)
      case 'sys/user/assign-set':
      case 'sys/user/update':
      case 'sys/user/reset-password':
      case 'sys/role/resource-set':
      case 'sys/role/update':
      case 'sys/resource/update':
      case 'sys/resource/create':
        return ok(true)
      case 'sys/resource/list-menu':
        if (req.headers.accesstoken !== 'mock-access') return { code: '2', data: null, msg: 'the token has expired' }
        return ok({ menus: MENU, permissions: [] })
      default:
        return null
    }
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      if (url.pathname.startsWith('/v1/')) {
        const route = url.pathname.slice(4).replace(/\/+$/, '')
        let body = {}
        try {
          body = raw ? JSON.parse(raw) : {}
        } catch {}
        calls.push({ method: req.method, route, body })
        const gw = route.startsWith('ai/') ? gatewayRoute(gateway, route, body, url, { keySession: req.headers.accesstoken === 'mock-key-session' }) : null
        if (gw?.stream) {
          void gw.stream(res)
          return
        }
        if (remoteAgentStream(remoteAgent, route, req, res, body)) return
        const answer = gw
          ? gw.json
          : route.startsWith('ai-applications/code-review/')
            ? codeReviewRoute(codeReview, route, body, url)
            : route.startsWith('ai-applications/wechat-bot/')
              ? wechatBotRoute(wechatBot, route, body, url)
              : route.startsWith('ai-applications/remote-agent/')
                ? remoteAgentRoute(remoteAgent, route, body, url)
                : api(route, body, req)
        res.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(answer ?? fail('not mocked')))
        return
      }
      let file = path.join(distDir, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ''))
      if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(distDir, 'index.html')
      const type = TYPES[path.extname(file)] || 'application/octet-stream'
      // Brotli like the server's embedded files, so transferred sizes can be measured here.
      if (/\bbr\b/.test(req.headers['accept-encoding'] || '') && /text|javascript|svg|json/.test(type)) {
        res.writeHead(200, { 'Content-Type': type, 'Content-Encoding': 'br' })
        res.end(brotli(file))
        return
      }
      res.writeHead(200, { 'Content-Type': type })
      fs.createReadStream(file).pipe(res)
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      const close = () => {
        for (const s of remoteAgent.streams) s.end()
        for (const s of remoteAgent.messageStreams) s.res.end()
        return new Promise((r) => server.close(r))
      }
      resolve({ url: `http://127.0.0.1:${port}/`, calls, sys: SYS, gateway, codeReview, wechatBot, remoteAgent, close })
    })
  })
}
