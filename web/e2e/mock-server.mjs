// A static server for the built client plus a stand-in for the few sign-in
// routes, so the shell can be driven in a browser without the real server.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { constants, generateKeyPairSync, privateDecrypt, randomUUID } from 'node:crypto'

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.ico': 'image/x-icon', '.jpg': 'image/jpeg', '.png': 'image/png', '.json': 'application/json' }

const MENU = [
  { name: 'Dashboard', path: '/dashboard', component: 'views/Dashboard', meta: { title: '仪表盘', icon: 'lucide:layout-dashboard', type: 1, hidden: false, order: 300 } },
  {
    name: 'AiGateway', path: '/ai-gateway', redirect: '/ai-gateway/overview', component: 'layout.base', meta: { title: 'AI 网关', icon: 'lucide:bot', type: 1, order: 200 },
    children: [
      { name: 'AiGatewayOverview', path: '/ai-gateway/overview', component: 'views/ai-gateway/overview/Overview', meta: { title: '数据概览', icon: 'lucide:bot', type: 1, order: 700 } },
      { name: 'AiGatewayProviders', path: '/ai-gateway/providers', component: 'views/ai-gateway/providers/ProviderManagement', meta: { title: 'LLM 供应商', icon: 'lucide:network', type: 1, order: 600 } },
      { name: 'AiGatewayTokens', path: '/ai-gateway/tokens', component: 'views/ai-gateway/tokens/AccessTokenManagement', meta: { title: 'API 密钥', icon: 'lucide:key-round', type: 1, order: 300 } },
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
  { name: 'Docs', path: 'https://example.com/docs', component: '', meta: { title: '外部文档', icon: 'lucide:book-open', type: 3, order: 50 } },
]

// An SVG stands in for the captcha PNG; the page only shows it.
const CAPTCHA_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="160" height="50"><rect width="160" height="50" fill="#f1f5f9"/><text x="80" y="34" font-size="26" font-family="monospace" text-anchor="middle" fill="#334155">AB7K</text></svg>`

export function startMockServer({ distDir, users = { admin: 'secret123' } }) {
  const keys = new Map()
  const captchas = new Map()
  const calls = []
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
        const answer = api(route, body, req)
        res.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(answer ?? fail('not mocked')))
        return
      }
      let file = path.join(distDir, path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, ''))
      if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(distDir, 'index.html')
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' })
      fs.createReadStream(file).pipe(res)
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ url: `http://127.0.0.1:${port}/`, calls, close: () => new Promise((r) => server.close(r)) })
    })
  })
}
