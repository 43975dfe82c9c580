import { expect, expectEqual, screenshot, settled, signIn, until, visibleAtCentre } from '../lib.mjs'
import { phonePages, walkPhonePage } from '../phone-tables.mjs'

// A phone: 390×844. Nothing may scroll sideways as a whole, neither the document
// nor the content area; lists scroll inside their own card.
const PHONE = { width: 390, height: 844 }

async function expectFits(page, what) {
  const r = await page.evaluate(() => {
    const main = document.querySelector('[data-testid="content"]')
    const header = document.querySelector('[data-testid="app-header"]')
    const outside = header ? [...header.querySelectorAll('button, a')].filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5).length : 0
    return { doc: document.scrollingElement.scrollWidth, vw: innerWidth, main: main ? main.scrollWidth - main.clientWidth : 0, outside }
  })
  expect(r.doc <= r.vw && r.main <= 0 && r.outside === 0, `${what} does not fit ${PHONE.width} px: ${JSON.stringify(r)}`)
}

async function settle(page) {
  await page.waitForLoadState('networkidle').catch(() => {})
  await settled(page)
}

async function viaDrawer(page, path, group) {
  await page.getByTestId('open-nav-drawer').click()
  const drawer = page.getByTestId('nav-drawer')
  await drawer.waitFor()
  const entry = drawer.locator(`[data-menu-path="${path}"]`)
  if (group && !(await entry.isVisible())) await drawer.locator(`[data-menu-path="${group}"]`).click()
  await entry.click()
  await until(() => page.url().endsWith('#' + path), `${path} opened from the drawer`)
  await until(async () => (await drawer.count()) === 0, `drawer closed after choosing ${path}`)
}

const SIDEBAR_PAGES = [
  ['/dashboard'],
  ['/ai-gateway/overview', '/ai-gateway'],
  ['/ai-gateway/providers', '/ai-gateway'],
  ['/ai-gateway/channels', '/ai-gateway'],
  ['/ai-gateway/channel-accounts', '/ai-gateway'],
  ['/ai-gateway/tokens', '/ai-gateway'],
  ['/ai-gateway/proxies', '/ai-gateway'],
  ['/ai-gateway/logs', '/ai-gateway'],
  ['/settings/users', '/settings'],
  ['/settings/roles', '/settings'],
  ['/settings/menus', '/settings'],
  ['/settings/account', '/settings'],
  ['/settings/messages', '/settings'],
]

export default [
  {
    name: 'narrow-every-sidebar-page-through-the-drawer',
    async run({ page, base }) {
      await page.setViewportSize(PHONE)
      await signIn(page, base, '/dashboard')
      await page.getByTestId('dashboard').waitFor()
      expectEqual(await page.getByTestId('sidebar').count(), 0, 'no sidebar beside the content')
      const stored = () => page.evaluate(() => ['layout-mode', 'sidebar-collapsed', 'sidebar-width'].map((k) => localStorage.getItem(k)))
      const before = await stored()

      // the drawer closes on its backdrop and on Esc
      await page.getByTestId('open-nav-drawer').click()
      await page.getByTestId('nav-drawer').waitFor()
      await screenshot(page, 'narrow-drawer')
      await page.getByTestId('nav-drawer-backdrop').click({ position: { x: 370, y: 400 } })
      await until(async () => (await page.getByTestId('nav-drawer').count()) === 0, 'closed by the backdrop')
      await page.getByTestId('open-nav-drawer').click()
      await page.getByTestId('nav-drawer').waitFor()
      await page.keyboard.press('Escape')
      await until(async () => (await page.getByTestId('nav-drawer').count()) === 0, 'closed by Esc')

      for (const [path, group] of SIDEBAR_PAGES) {
        if (!page.url().endsWith('#' + path)) await viaDrawer(page, path, group)
        await page.getByTestId('content').locator(':scope > div > *').first().waitFor()
        await settle(page)
        await expectFits(page, path)
        await screenshot(page, 'narrow' + path.replaceAll('/', '-'))
      }
      const tabBar = await page.getByTestId('tab-bar').evaluate((el) => ({ scroll: el.scrollWidth > el.clientWidth, width: el.getBoundingClientRect().width }))
      expect(tabBar.scroll && tabBar.width <= PHONE.width, 'the tab bar scrolls inside itself')
      expectEqual(await stored(), before, 'stored layout settings untouched')
    },
  },
  {
    name: 'narrow-drawer-in-every-layout-mode',
    async run({ page, base }) {
      await page.setViewportSize(PHONE)
      await signIn(page, base, '/settings/users')
      for (const mode of ['top-nav', 'mixed', 'double-sidebar', 'mixed-double']) {
        await page.evaluate((m) => localStorage.setItem('layout-mode', m), mode)
        await page.reload()
        await page.getByText('王丽').waitFor()
        expectEqual(await page.locator('[data-testid="top-nav"], [data-testid="icon-rail"], [data-testid="sidebar"]').count(), 0, `${mode}: no wide navigation`)
        await expectFits(page, mode)
        await viaDrawer(page, '/settings/roles', '/settings')
        await viaDrawer(page, '/settings/users', '/settings')
        expectEqual(await page.evaluate(() => localStorage.getItem('layout-mode')), mode, `${mode} kept`)
      }
      // wide again: the stored mode's own navigation is back
      await page.setViewportSize({ width: 1440, height: 900 })
      await page.getByTestId('icon-rail').waitFor()
    },
  },
  {
    name: 'narrow-application-and-key-pages-fit',
    async run({ page, base }) {
      await page.setViewportSize(PHONE)
      await page.goto(base + '#/login')
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await expectFits(page, 'sign-in')
      await screenshot(page, 'narrow-login')
      const pages = ['/ai-applications/code-review/projects', '/ai-applications/code-review/tasks', '/ai-applications/wechat-bot', '/ai-applications/remote-agent/agents']
      await signIn(page, base, pages[0])
      for (const path of pages) {
        await page.goto(base + '#' + path)
        await page.locator('[data-row-card]').first().waitFor()
        await settle(page)
        await expectFits(page, path)
        await screenshot(page, 'narrow' + path.replaceAll('/', '-'))
      }
      // every list is cards here: the call logs their own, the others drawn from their columns
      await page.goto(base + '#/ai-gateway/logs')
      await page.getByTestId('log-card').first().waitFor()
      expectEqual(await page.getByTestId('ui-table').count(), 0, 'no log table on a phone')
      await page.goto(base + '#/ai-gateway/tokens')
      await page.getByTestId('token-row').first().waitFor()
      expectEqual(await page.getByTestId('ui-table').count(), 0, 'no key table on a phone')
      const wide = await page.getByTestId('ui-table-cards').evaluate((el) => el.scrollWidth - el.clientWidth)
      expect(wide <= 0, `the key cards scroll nothing sideways: ${wide}`)
      // a dialog takes the whole width with its actions in view
      await page.getByTestId('resource-create').click()
      const dialog = page.getByRole('dialog')
      await dialog.waitFor()
      const box = await dialog.boundingBox()
      expect(Math.round(box.width) === PHONE.width && box.y >= 0 && box.y + box.height <= PHONE.height + 0.5, `dialog fits: ${JSON.stringify(box)}`)
      expect(await page.getByTestId('editor-submit').isVisible(), 'its primary action in view')
      await screenshot(page, 'narrow-token-editor')
      await page.keyboard.press('Escape')
      // pagination in its narrow form
      await page.goto(base + '#/settings/users')
      await page.getByText('王丽').waitFor()
      await page.locator('button:visible', { hasText: '上一页' }).waitFor()

      // the key holder's usage page
      await page.evaluate(() => localStorage.clear())
      await page.reload()
      await signIn(page, base, '/api-token/usage', { session: 'key' })
      await page.getByText('研发团队').first().waitFor()
      await settle(page)
      await expectFits(page, 'key usage page')
      await screenshot(page, 'narrow-api-token-usage')
    },
  },
  {
    name: 'narrow-agent-console-two-views-stream-pause-cancel',
    async run({ page, base, mock }) {
      const db = mock.remoteAgent
      await page.setViewportSize(PHONE)
      await signIn(page, base, '/ai-applications/remote-agent/agents')
      await page.locator('[data-testid="agent-row"]', { hasText: '构建机 01' }).getByTestId('agent-open-console').click()
      await page.getByTestId('agent-console').waitFor()
      const list = page.getByTestId('conversation-list')
      await list.waitFor()
      await page.getByTestId('conversation-create').click()
      await page.getByTestId('conversation-submit').click()
      // the chosen conversation replaces the list, with a way back
      await page.getByTestId('conversation-heading').getByText('新会话').waitFor()
      expect(!(await list.isVisible()), 'list hidden beside the conversation')
      await expectFits(page, 'agent console')
      const composer = page.getByTestId('composer')
      const cb = await composer.boundingBox()
      expect(cb.y + cb.height <= PHONE.height, 'composer in view')

      await composer.fill('列出文件')
      await composer.press('Enter')
      await page.getByTestId('user-message').waitFor()
      const reply = db.messages.find((m) => m.role === 'ASSISTANT')
      await until(() => db.messageStreams.size === 1, 'message stream open')
      reply.status = 'STREAMING'
      db.chunks[reply.id] = [{ sequence: 1, content: '第一段输出' }]
      await page.getByTestId('assistant-content').getByText('第一段输出').waitFor()
      await screenshot(page, 'narrow-agent-console-streaming')
      await page.getByTestId('task-pause').click()
      await page.getByTestId('message-status').getByText('已暂停').waitFor()
      await page.getByTestId('task-resume').click()
      await page.getByTestId('task-cancel').click()
      await page.getByTestId('message-error').getByText('任务已取消').waitFor()
      await until(() => db.messageStreams.size === 0, 'stream ended with the turn')
      await expectFits(page, 'agent console after the turn')

      await page.getByTestId('conversation-back').click()
      await list.waitFor()
      expect(!(await page.getByTestId('composer').isVisible()), 'conversation hidden beside the list')
      await screenshot(page, 'narrow-agent-console-list')
      await page.getByTestId('conversation-item').first().click()
      await page.getByTestId('conversation-heading').waitFor()
    },
  },
  {
    name: 'phone-every-table-shows-name-state-and-opens-the-row',
    phone: true,
    async run({ page, base, mock }) {
      const added = []
      // a row with a long name first on every list, taken out again for the scenarios after this one
      const first = (db, key, row) => {
        db[key].unshift(row)
        added.push(() => (db[key] = db[key].filter((r) => r !== row)))
        return row
      }
      const long = (what) => (`${what}·` + '华东生产环境值班告警与夜间巡检专用'.repeat(7)).slice(0, 100)
      const g = mock.gateway
      const agent = first(mock.remoteAgent, 'agents', { ...mock.remoteAgent.agents[0], id: '910000000000000077', agentKey: 'phone-long', name: long('Agent'), status: 'OFFLINE', hostname: 'ci-runner-07' })
      const bot = first(mock.wechatBot, 'bots', { id: '880000000000000077', name: long('Bot'), botId: 'phone-long@im.bot', status: 'SESSION_EXPIRED', enabled: true, lastError: '会话已过期，请重新扫码登录', messageCount: 3, connectedAt: Date.now() })
      mock.wechatBot.contacts[bot.id] = []
      const project = first(mock.codeReview, 'projects', { ...mock.codeReview.projects[1], id: '7077', name: long('项目'), repositoryUrl: 'https://gitlab.example.com/platform/very-long-group-name/' + 'payment-gateway-service'.repeat(3) + '.git' })
      const task = first(mock.codeReview, 'tasks', { ...mock.codeReview.tasks[1], id: '7277', title: long('任务') })
      const provider = first(g, 'providers', { ...g.providers[0], id: '177', name: long('供应商'), code: 'phone-long' })
      const channel = first(g, 'channels', { ...g.channels[0], id: '377', name: long('渠道') })
      const account = first(g, 'accounts', { ...g.accounts[0], id: '477', name: long('账号') })
      const token = first(g, 'tokens', { ...g.tokens[0], id: '677', name: long('密钥') })
      const proxy = first(g, 'proxies', { ...g.proxies[0], id: '277', name: long('代理') })
      const user = first(mock.sys, 'users', { id: '77', username: 'phone-long', realName: long('用户'), status: 1, sex: 1, createdAt: Date.now() })
      const role = first(mock.sys, 'roles', { id: '77', name: long('角色'), alias: 'phoneLong', status: 1, sort: 0, createdAt: Date.now() })
      const PAGES = phonePages({ agent, bot, project, task, provider, channel, account, token, proxy, user, role })
      try {
        await signIn(page, base, PAGES[0].path)
        for (const p of PAGES) await walkPhonePage(page, base, p, 'phone-table-')
        // the menus are a tree above the chosen entry: each entry's name in view, whole in its title
        await page.goto(base + '#/settings/menus')
        const entry = page.getByTestId('menu-tree').getByTitle('仪表盘', { exact: true })
        await entry.waitFor()
        await settled(page)
        expect(await visibleAtCentre(page, entry), 'menus: an entry in view')
        await screenshot(page, 'phone-table-menus')
        // the call logs keep their own cards, with the model and the state in view
        await page.goto(base + '#/ai-gateway/logs')
        const log = page.getByTestId('log-card').first()
        await log.waitFor()
        await settled(page)
        for (const part of [log.locator('.font-mono').first(), log.getByTestId('call-status').first()]) expect(await visibleAtCentre(page, part), 'call log: model and state in view')
        await screenshot(page, 'phone-table-logs')
        // the overview's date query stays inside its card
        await page.goto(base + '#/ai-gateway/overview')
        const query = page.getByTestId('range-query')
        await query.waitFor()
        await settled(page)
        const fits = await query.evaluate((b) => {
          const card = b.closest('.rounded-xl').getBoundingClientRect()
          const r = b.getBoundingClientRect()
          return { button: [Math.round(r.left), Math.round(r.right)], card: [Math.round(card.left), Math.round(card.right)], page: document.scrollingElement.scrollWidth }
        })
        expect(fits.button[0] > fits.card[0] && fits.button[1] < fits.card[1] && fits.page <= 390, `query button inside its card: ${JSON.stringify(fits)}`)
        await screenshot(page, 'phone-overview-query')
      } finally {
        for (const undo of added) undo()
        delete mock.wechatBot.contacts[bot.id]
      }
    },
  },
]
