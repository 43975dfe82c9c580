import { execFileSync } from 'node:child_process'
import { expect, expectEqual, screenshot, settled, until } from '../lib.mjs'
import { startFakeUpstream } from '../fake-upstream.mjs'
import { adminPassword, signIn, signOut } from '../server-session.mjs'

// Against a real server (scripts/e2e-server.sh): the administrator signs in
// through the sign-in page with the captcha seam. The key sign-in at the end
// runs when DORVEX_E2E_CAPTCHA_SOLVER names a command that reads the captcha
// image's data URI on standard input and prints its text.
const run = (name) => `e2e-${Date.now().toString(36)}-${name}`

async function choose(page, scope, nth, option) {
  await scope.getByRole('combobox').nth(nth).click()
  await page.getByRole('option', { name: option }).first().click()
}

async function closeDialogs(page) {
  await until(async () => (await page.getByRole('dialog').count()) === 0, 'editor closed', 10000)
}

// Through the administration API with the page's session: a second key on the
// channel, then one chat completion with it straight to the gateway.
async function otherKeyCall(page, base, channelName) {
  const token = await page.evaluate(() => localStorage.getItem('dorvex_token'))
  const call = async (path, body) => {
    const r = await fetch(new URL('v1/ai/gateway/' + path, base), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', accessToken: token },
      body: JSON.stringify(body),
    })
    const env = await r.json()
    expect(env.code === '1', `${path}: ${env.msg}`)
    return env.data
  }
  const channels = await call('channel/page', { page: 1, pageSize: 100 })
  const channel = (channels.records || []).find((c) => c.name === channelName)
  expect(channel, 'channel in the list')
  const saved = await call('token/save', { name: run('other-key'), channelId: channel.id, models: 'gpt-4o-mini', rpm: 0, tpm: 0, quotaAmount: 0, expireAt: 0, status: 1 })
  const r = await fetch(new URL('v1/chat/completions', base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + saved.token },
    body: JSON.stringify({ model: 'gpt-4o-mini', messages: [{ role: 'user', content: 'hi' }] }),
  })
  await r.text()
  return { status: r.status }
}

export default [
  {
    name: 'server-gateway-end-to-end',
    target: 'server',
    async run({ page, base }) {
      const upstream = await startFakeUpstream()
      try {
        const providerName = run('provider')
        const channelName = run('channel')
        const keyName = run('key')

        await signIn(page, base, 'admin', adminPassword, { redirect: '/ai-gateway/providers' })
        await page.getByTestId('resource-create').waitFor()

        // provider pointing at the fake upstream
        await page.getByTestId('resource-create').click()
        const pv = page.getByTestId('provider-editor')
        await pv.getByPlaceholder('例如 OpenAI', { exact: true }).fill(providerName)
        await pv.getByPlaceholder('例如 openai', { exact: true }).fill(providerName.toLowerCase())
        await pv.getByPlaceholder('https://api.openai.com/v1').fill(upstream.url)
        const chips = pv.getByPlaceholder('输入模型后按 Enter 或英文逗号添加')
        await chips.fill('gpt-4o-mini')
        await chips.press('Enter')
        await page.getByTestId('editor-submit').click()
        await closeDialogs(page)
        await page.getByText(providerName, { exact: true }).first().waitFor()

        // proxy (not attached: the route goes direct)
        await page.goto(base + '#/ai-gateway/proxies')
        await page.getByTestId('resource-create').click()
        const px = page.getByTestId('proxy-editor')
        await px.getByPlaceholder('例如 香港出口代理').fill(run('proxy'))
        await px.getByPlaceholder('域名或 IP 地址').fill('127.0.0.1')
        await px.getByPlaceholder('无认证可留空').first().fill('u')
        await page.getByTestId('proxy-password').fill('secret-pass')
        await page.getByTestId('editor-submit').click()
        await closeDialogs(page)
        await page.getByText('http://127.0.0.1:8080').first().waitFor()

        // channel with a pricing rule
        await page.goto(base + '#/ai-gateway/channels')
        await page.getByTestId('resource-create').click()
        const ch = page.getByTestId('channel-editor')
        await ch.waitFor()
        await choose(page, ch, 0, providerName)
        await ch.getByPlaceholder('例如 OpenAI 主线路').fill(channelName)
        await page.getByTestId('pricing-add').click()
        const prices = page.getByTestId('pricing-rule').locator('input[type=number]')
        await prices.nth(0).fill('1000')
        await prices.nth(0).dispatchEvent('change')
        await prices.nth(3).fill('2000')
        await prices.nth(3).dispatchEvent('change')
        await page.getByTestId('editor-submit').click()
        await closeDialogs(page)
        await page.getByText(channelName, { exact: true }).first().waitFor()

        // account with the upstream key and a mapping
        await page.goto(base + '#/ai-gateway/channel-accounts')
        await page.getByTestId('resource-create').click()
        const ac = page.getByTestId('account-editor')
        await ac.waitFor()
        await choose(page, ac, 0, channelName)
        await ac.getByPlaceholder('例如 主账号').fill(run('account'))
        await page.getByTestId('account-key').fill('sk-upstream-e2e-0123456789')
        await page.getByTestId('mapping-add').click()
        await page.getByTestId('editor-submit').click()
        await closeDialogs(page)
        await page.locator('td code', { hasText: '********' }).first().waitFor()

        // API key: the one-time text is shown once
        await page.goto(base + '#/ai-gateway/tokens')
        await page.getByTestId('resource-create').click()
        const ed = page.getByTestId('token-editor')
        await ed.waitFor()
        await ed.getByPlaceholder('例如 研发团队').fill(keyName)
        await choose(page, ed, 0, channelName)
        await ed.getByRole('button', { name: 'gpt-4o-mini' }).click()
        await page.getByTestId('editor-submit').click()
        await page.getByTestId('created-token').waitFor()
        const key = (await page.getByTestId('created-token-text').textContent()).trim()
        expect(/^sk-[A-Za-z0-9_-]{43}$/.test(key), 'a 46-character key: ' + key)
        await screenshot(page, 'server-token-created')
        await page.getByTestId('created-token-done').click()

        // chat test through the gateway to the fake upstream
        await page.getByTestId('token-chat').click()
        await page.getByTestId('ai-chat').waitFor()
        await choose(page, page.getByTestId('ai-chat'), 0, keyName)
        await page.getByTestId('chat-input').fill('你好')
        await page.getByTestId('chat-input').press('Enter')
        await until(async () => (await page.getByTestId('chat-answer').textContent()).includes('上游回答完成。'), 'streamed answer from the upstream', 20000)
        expect(upstream.requests.some((r) => r.headers.authorization === 'Bearer sk-upstream-e2e-0123456789'), 'upstream got the account key')
        await screenshot(page, 'server-chat-test')
        await page.keyboard.press('Escape')

        // the dashboard and the call log show the call with its cost (21 × $1000/M + 16 × $2000/M)
        // (call logs are written in batches, so the page is refreshed until it is there)
        await page.goto(base + '#/dashboard')
        await until(async () => {
          if ((await page.getByTestId('figure-cost').textContent()).includes('$0.0530')) return true
          if (await page.getByTestId('dashboard-refresh').isEnabled()) await page.getByTestId('dashboard-refresh').click()
          return false
        }, 'dashboard cost', 15000)
        await screenshot(page, 'server-dashboard')
        await page.goto(base + '#/ai-gateway/logs')
        await page.getByTestId('log-row').first().getByText('$0.053000', { exact: true }).waitFor({ timeout: 15000 })
        await screenshot(page, 'server-call-logs')
        await page.goto(base + '#/ai-gateway/overview')
        await page.getByTestId('overview').getByText(channelName).first().waitFor({ timeout: 15000 })
        await settled(page)
        await screenshot(page, 'server-overview')

        // a second key makes a call of its own, which the first key's usage page must not show
        const other = await otherKeyCall(page, base, channelName)
        expect(other.status === 200, 'second key call: ' + other.status)

        // sign in with the key
        const solver = process.env.DORVEX_E2E_CAPTCHA_SOLVER
        if (!solver) return console.log('     (key sign-in skipped: DORVEX_E2E_CAPTCHA_SOLVER not set)')
        await signOut(page)
        await page.getByTestId('tab-token').click()
        const img = page.locator('[data-testid="captcha-image"] img')
        await img.waitFor()
        const code = execFileSync('sh', ['-c', solver], { input: await img.getAttribute('src') }).toString().trim()
        await page.locator('#login-key').fill(key)
        await page.getByTestId('captcha-input').fill(code)
        await page.getByTestId('login-submit').click()
        await until(() => page.url().endsWith('#/api-token/usage'), 'usage page opened', 10000)
        const usage = page.getByTestId('token-usage')
        await usage.getByText('gpt-4o-mini').first().waitFor({ timeout: 10000 })
        await usage.getByText(keyName, { exact: true }).waitFor()
        await usage.getByText('成功 1 · 失败 0').waitFor()
        await settled(page)
        await screenshot(page, 'server-usage')

        // on a phone: the range switch keeps each label on one line, and the call log is the
        // administrators' cards, with nothing to scroll sideways inside it
        await page.setViewportSize({ width: 390, height: 844 })
        const heights = await page.getByTestId('usage-range').locator('button').evaluateAll((bs) => bs.map((b) => b.getClientRects().length === 1 && b.scrollHeight <= 32))
        expectEqual(heights, [true, true, true, true, true], 'range labels on one line')
        const card = usage.getByTestId('log-card').first()
        await card.waitFor()
        await card.getByText('gpt-4o-mini').waitFor()
        const fit = await page.evaluate(() => {
          const cards = document.querySelector('[data-testid="ui-table-cards"]')
          return { doc: document.scrollingElement.scrollWidth, vw: innerWidth, cards: cards.scrollWidth - cards.clientWidth, tables: document.querySelectorAll('[data-testid="token-usage"] [data-testid="ui-table"]').length }
        })
        expect(fit.doc <= fit.vw && fit.cards <= 0 && fit.tables === 0, `usage page at 390 px: ${JSON.stringify(fit)}`)
        await card.scrollIntoViewIfNeeded()
        await screenshot(page, 'server-usage-phone')
      } finally {
        await upstream.close()
      }
    },
  },
]
