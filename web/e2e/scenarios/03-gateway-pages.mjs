import { expect, expectEqual, screenshot, settled, signIn, until, untilEqual, visibleAtCentre } from '../lib.mjs'
import { MOCK_KEY } from '../mock-gateway.mjs'

const lastCall = (mock, route) => [...mock.calls].reverse().find((c) => c.route === route)

async function pick(page, scope, nth, option) {
  await scope.getByRole('combobox').nth(nth).click()
  await page.getByRole('option', { name: option, exact: true }).click()
}

/** What is wrong with the page's tables: one that does not fit its card, a page that scrolls sideways, a sticky cell. */
function tableFaults(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('main table, table')].flatMap((t) => {
      const scroller = t.parentElement
      const out = []
      if (document.documentElement.scrollWidth > innerWidth) out.push('page scrolls sideways')
      if (t.scrollWidth > scroller.clientWidth + 1 && !/auto|scroll/.test(getComputedStyle(scroller).overflowX)) out.push('table wider than its card')
      for (const c of t.querySelectorAll('th, td')) if (getComputedStyle(c).position === 'sticky') out.push('sticky ' + c.textContent.trim())
      return out
    }),
  )
}

async function settle(page) {
  await page.mouse.move(1400, 880)
  await settled(page)
}

export default [
  {
    name: 'gateway-providers-and-proxies',
    async run({ page, base, mock }) {
      await signIn(page, base, '/ai-gateway/providers')
      await page.getByText('Claude 中转').waitFor()
      // brand matching: a code containing "claude", an icon "DASHSCOPE" in capitals, no match at all
      const brands = await page.locator('tbody [data-brand]').evaluateAll((els) => els.map((e) => e.getAttribute('data-brand')))
      expectEqual(brands, ['openai', 'anthropic', 'qwen', 'deepseek'], 'brand icons')
      expect(await page.getByText('4 个供应商').isVisible(), 'provider count')
      await settle(page)
      await screenshot(page, 'gateway-providers-light')

      // search reloads page 1 once, 300 ms after the last keystroke
      const before = mock.calls.filter((c) => c.route === 'ai/gateway/provider/page').length
      const searched = page.waitForResponse((r) => r.url().endsWith('/ai/gateway/provider/page') && r.request().postDataJSON()?.keyword === 'claude')
      await page.getByTestId('resource-search').pressSequentially('claude', { delay: 40 })
      await searched
      const searches = mock.calls.filter((c) => c.route === 'ai/gateway/provider/page').slice(before)
      expectEqual(searches.map((c) => c.body), [{ page: 1, pageSize: 10, keyword: 'claude' }], 'one debounced search')
      await page.getByTestId('resource-search').fill('')
      await page.getByText('DeepSeek', { exact: true }).waitFor()

      // a refused delete keeps the row and shows the server's reason
      await page.locator('tr', { hasText: 'OpenAI' }).first().getByRole('button', { name: '删除' }).click()
      await page.getByTestId('confirm-delete').getByText('确认删除 OpenAI？').waitFor()
      await page.getByRole('button', { name: '确认删除' }).click()
      await page.getByTestId('confirm-delete').getByRole('alert').getByText('供应商仍有关联渠道，不能删除').waitFor()
      expect(await page.getByTestId('confirm-delete').isVisible(), 'dialog kept open')
      expect(await visibleAtCentre(page, page.getByTestId('confirm-delete').getByRole('alert')), 'refusal above the overlay')

      // editor: pasted models become distinct chips and are sent joined
      await page.keyboard.press('Escape')
      await page.getByTestId('resource-create').click()
      const dlg = page.getByTestId('provider-editor')
      await dlg.waitFor()
      await dlg.getByPlaceholder('例如 OpenAI', { exact: true }).fill('Moonshot')
      await dlg.getByPlaceholder('例如 openai', { exact: true }).fill('kimi-cn')
      await dlg.getByPlaceholder('https://api.openai.com/v1').fill('https://api.moonshot.cn/v1')
      const chipInput = dlg.getByPlaceholder('输入模型后按 Enter 或英文逗号添加')
      await chipInput.fill(' kimi-k2, moonshot-v1-8k ,,kimi-k2')
      await chipInput.press('Enter')
      await chipInput.fill('kimi-latest')
      await dlg.getByText('自动匹配 · Moonshot AI').waitFor()
      await screenshot(page, 'gateway-provider-editor')
      await page.getByTestId('editor-submit').click()
      await until(() => lastCall(mock, 'ai/gateway/provider/save'), 'provider saved')
      const saved = lastCall(mock, 'ai/gateway/provider/save').body
      expectEqual(saved.models, 'kimi-k2,moonshot-v1-8k,kimi-latest', 'models joined')
      expectEqual([saved.protocol, saved.timeoutMs, saved.status], ['openai', 60000, 1], 'new provider defaults')

      // proxies: saving an edit untouched sends the mask back and keeps the remark
      await page.goto(base + '#/ai-gateway/proxies')
      await page.getByText('香港出口代理').waitFor()
      await page.getByText('http://10.0.8.21:3128').waitFor()
      await settle(page)
      await screenshot(page, 'gateway-proxies-light')
      await page.locator('tr', { hasText: '香港出口代理' }).getByRole('button', { name: '编辑' }).click()
      expectEqual(await page.getByTestId('proxy-password').inputValue(), '********', 'masked password in the form')
      expectEqual(await page.getByTestId('proxy-password').getAttribute('type'), 'password', 'password input')
      await page.getByTestId('editor-submit').click()
      await until(() => lastCall(mock, 'ai/gateway/proxy/save'), 'proxy saved')
      const p = lastCall(mock, 'ai/gateway/proxy/save').body
      expectEqual([p.id, p.password, p.remark], ['201', '********', 'kept'], 'proxy save body')

      // a create after that edit carries nothing of the edited proxy
      await until(async () => (await page.getByRole('dialog').count()) === 0, 'editor closed')
      await page.getByTestId('resource-create').click()
      const px = page.getByTestId('proxy-editor')
      await px.getByPlaceholder('例如 香港出口代理').fill('新代理')
      await px.getByPlaceholder('域名或 IP 地址').fill('10.0.9.9')
      await page.getByTestId('editor-submit').click()
      await until(() => lastCall(mock, 'ai/gateway/proxy/save')?.body.name === '新代理', 'new proxy saved')
      const created = lastCall(mock, 'ai/gateway/proxy/save').body
      expectEqual([created.id, created.password, created.remark, created.host], [undefined, '', '', '10.0.9.9'], 'create body')

      // status switch in place
      await page.locator('tr', { hasText: '东京 SOCKS' }).getByRole('button', { name: '禁用' }).click()
      await page.getByText('是否将“东京 SOCKS”切换为“启用”状态？确认后将立即调用后台接口。').waitFor()
      await page.getByRole('button', { name: '确认启用' }).click()
      await until(async () => (await page.locator('tr', { hasText: '东京 SOCKS' }).getByRole('button', { name: '启用' }).count()) === 1, 'status switched in place')
      expectEqual(lastCall(mock, 'ai/gateway/proxy/change-status').body, { id: '202', status: 1 }, 'status body')
    },
  },
  {
    name: 'gateway-channels-and-accounts',
    async run({ page, base, mock }) {
      await signIn(page, base, '/ai-gateway/channels')
      await page.getByText('OpenAI 主线路').waitFor()
      await page.getByText('×1.2').waitFor()
      await settle(page)
      await screenshot(page, 'gateway-channels-light')
      await page.locator('tr', { hasText: 'OpenAI 主线路' }).getByRole('button', { name: '编辑' }).click()
      await page.getByTestId('channel-editor').waitFor()
      expectEqual(await page.getByTestId('pricing-rule').count(), 2, 'pricing rules loaded')
      await settle(page)
      await screenshot(page, 'gateway-channel-editor')
      await page.getByTestId('editor-submit').click()
      await until(() => lastCall(mock, 'ai/gateway/channel/save'), 'channel saved')
      const ch = lastCall(mock, 'ai/gateway/channel/save').body
      const rules = JSON.parse(ch.modelPricing)
      expectEqual(rules.map((r) => [r.model, r.tokenPriceUnit]), [['gpt-4o', 'perMillion'], ['*', 'perToken']], 'units written out')
      expectEqual([ch.proxyId, ch.remark, ch.priority], ['201', '线路备注', 10], 'channel body')

      await page.goto(base + '#/ai-gateway/channel-accounts')
      await page.getByText('openai-主账号').waitFor()
      await page.getByText('关联渠道不存在').waitFor()
      expect(await page.locator('td code', { hasText: '********' }).count() >= 1, 'masked key column')
      await settle(page)
      await screenshot(page, 'gateway-accounts-light')
      await page.locator('tr', { hasText: 'openai-主账号' }).getByRole('button', { name: '编辑' }).click()
      await page.getByTestId('account-editor').waitFor()
      expectEqual(await page.getByTestId('mapping-row').count(), 2, 'mapping rows')
      await screenshot(page, 'gateway-account-editor')
      await page.getByTestId('editor-submit').click()
      await until(() => lastCall(mock, 'ai/gateway/channel-account/save'), 'account saved')
      const acc = lastCall(mock, 'ai/gateway/channel-account/save').body
      expectEqual([acc.apiKey, JSON.parse(acc.models)['gpt-4o']], ['********', 'gpt-4o-2024-11-20'], 'mask sent back, mapping kept')
    },
  },
  {
    name: 'gateway-api-keys-created-key-and-chat',
    async run({ page, base, mock }) {
      await signIn(page, base, '/ai-gateway/tokens')
      await page.getByText('研发团队').first().waitFor()
      await page.getByText('点击选择标签').first().waitFor()
      await page.getByText('永久有效').first().waitFor()
      await settle(page)
      await screenshot(page, 'gateway-tokens-light')

      // the IP switch with both lists empty stops the save in the page
      await page.getByTestId('resource-create').click()
      const ed = page.getByTestId('token-editor')
      await ed.waitFor()
      await ed.getByPlaceholder('例如 研发团队').fill('移动端')
      await pick(page, ed, 0, 'OpenAI / OpenAI 主线路')
      await ed.getByRole('button', { name: 'gpt-4o-mini' }).click()
      await ed.locator('label', { hasText: 'IP 限制' }).getByRole('switch').click()
      await page.getByTestId('editor-submit').click()
      await page.getByText('启用 IP 限制时，白名单和黑名单不能同时为空').first().waitFor()
      expect(!lastCall(mock, 'ai/gateway/token/save'), 'nothing sent')
      await ed.locator('label', { hasText: 'IP 限制' }).getByRole('switch').click()
      await screenshot(page, 'gateway-token-editor')
      await page.getByTestId('editor-submit').click()
      await page.getByTestId('created-token').waitFor()
      expectEqual((await page.getByTestId('created-token-text').textContent()).trim(), MOCK_KEY, 'one-time key shown')
      const body = lastCall(mock, 'ai/gateway/token/save').body
      expectEqual([body.models, body.expireAt, body.ipRule, body.rateLimitRule], ['gpt-4o-mini', 0, '{"enabled":false,"whitelist":[],"blacklist":[]}', '{"enabled":false,"fiveHourAmount":0,"dayAmount":0,"sevenDayAmount":0}'], 'save body')
      await screenshot(page, 'gateway-token-created')
      await page.getByTestId('created-token-done').click()

      // statistics dialog
      await page.getByTestId('token-stats').click()
      await page.getByTestId('token-statistics').getByText('CI 流水线').waitFor()
      await settle(page)
      await screenshot(page, 'gateway-token-statistics')
      await page.keyboard.press('Escape')

      // chat test streams the answer
      await page.getByTestId('token-chat').click()
      await page.getByTestId('ai-chat').waitFor()
      await until(async () => (await page.getByTestId('ai-chat').getByRole('combobox').first().textContent()).includes('移动端'), 'first key chosen (the new one)')
      await page.getByTestId('chat-input').fill('你好')
      await page.getByTestId('chat-input').press('Enter')
      await until(async () => (await page.getByTestId('chat-answer').textContent()).includes('你好！我是网关测试助手，很高兴为你服务。'), 'streamed answer', 8000)
      await page.getByText('输入 21 · 输出 16 · 合计 37').waitFor()
      const chat = lastCall(mock, 'ai/gateway/chat/stream').body
      expectEqual([chat.tokenId, chat.model, chat.messages, chat.temperature, chat.maxTokens], [mock.gateway.tokens[0].id, 'gpt-4o-mini', [{ role: 'system', content: '你是一个乐于助人的 AI 助手。' }, { role: 'user', content: '你好' }], 0.7, 2048], 'chat body')
      await screenshot(page, 'gateway-chat-test')
    },
  },
  {
    name: 'gateway-dashboard-overview-logs-light-and-dark',
    async run({ page, base, mock }) {
      await signIn(page, base, '/dashboard')
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => {
          localStorage.setItem('theme-mode', t)
          history.replaceState(null, '', '#/dashboard')
        }, theme)
        await page.reload()
        await page.getByTestId('dashboard').waitFor()
        await page.getByTestId('figure-calls').getByText('3.1K').waitFor()
        await page.locator('[data-testid="dashboard"] [data-testid="trend-chart"] svg').first().waitFor()
        await settle(page)
        await screenshot(page, `gateway-dashboard-${theme}`)

        await page.goto(base + '#/ai-gateway/overview')
        await page.getByTestId('overview').getByText('渠道统计分析').waitFor()
        await page.locator('[data-testid="overview"] canvas').nth(1).waitFor()
        await settle(page)
        await screenshot(page, `gateway-overview-${theme}`)

        await page.goto(base + '#/ai-gateway/logs')
        await page.getByTestId('log-row').first().waitFor()
        await settle(page)
        await screenshot(page, `gateway-logs-${theme}`)
      }
      const dash = mock.calls.find((c) => c.route === 'ai/gateway/summary')
      expect(dash, 'summary asked')

      // a 91-day custom range is refused without a request; 30 days asks for whole local days
      await page.goto(base + '#/ai-gateway/overview')
      await page.getByTestId('overview').getByText('渠道统计分析').waitFor()
      const n = mock.calls.filter((c) => c.route === 'ai/gateway/summary').length
      await page.getByTestId('range-start').fill('2026-01-01')
      await page.getByTestId('range-end').fill('2026-04-01')
      await page.getByTestId('range-query').click()
      await page.getByRole('alert').getByText('时间范围不能超过 90 天').waitFor()
      expectEqual(mock.calls.filter((c) => c.route === 'ai/gateway/summary').length, n, 'no request for 91 days')

      // the log search sends one request for page 1
      const before = mock.calls.filter((c) => c.route === 'ai/gateway/log/page').length
      await page.goto(base + '#/ai-gateway/logs')
      await page.getByTestId('log-row').first().waitFor()
      // a stream whose client went away is a success with 499: neither the success nor the failure badge
      const badge = (i) => page.getByTestId('log-row').nth(i).getByTestId('call-status')
      expectEqual((await badge(1).textContent()).replace(/\s+/g, ''), '499客户端断开', 'client-gone badge')
      const color = (i) => badge(i).evaluate((el) => getComputedStyle(el).color)
      expect((await color(1)) !== (await color(0)), 'the 499 badge is not the success badge')
      const searched = page.waitForResponse((r) => r.url().endsWith('/ai/gateway/log/page') && r.request().postDataJSON()?.keyword === 'gpt-4o')
      await page.getByTestId('log-search').pressSequentially('gpt-4o', { delay: 30 })
      await searched
      const sent = mock.calls.filter((c) => c.route === 'ai/gateway/log/page').slice(before + 1)
      expectEqual(sent.map((c) => c.body), [{ page: 1, pageSize: 10, keyword: 'gpt-4o' }], 'one debounced log search')
    },
  },
  {
    name: 'gateway-key-holder-usage-page',
    async run({ page, base, mock }) {
      await signIn(page, base, '/api-token/usage', { session: 'key' })
      await page.getByTestId('token-usage').waitFor()
      await page.getByTestId('model-detail').getByText('gpt-4o').first().waitFor()
      await page.locator('[data-testid="token-usage"] canvas').first().waitFor()
      await settle(page)
      await screenshot(page, 'gateway-usage-light')
      const n = mock.calls.length
      await page.getByTestId('usage-range-all').click()
      await until(() => mock.calls.slice(n).some((c) => c.route === 'ai/gateway/token/statistics') && mock.calls.slice(n).some((c) => c.route === 'ai/gateway/log/page'), 'both reloaded')
      const st = mock.calls.slice(n).find((c) => c.route === 'ai/gateway/token/statistics').body
      expectEqual(st, { page: 1, pageSize: 1 }, '"all" sends no range')
      await page.evaluate(() => localStorage.setItem('theme-mode', 'dark'))
      await page.reload()
      await page.getByTestId('model-detail').waitFor()
      await settle(page)
      await screenshot(page, 'gateway-usage-dark')
    },
  },
  {
    name: 'operator-sees-every-column-state-and-refusal',
    async run({ page, base, mock }) {
      await signIn(page, base, '/ai-gateway/tokens')
      // every table fits its card or scrolls inside it, and no cell is sticky over another
      for (const width of [1024, 1280, 1440]) {
        await page.setViewportSize({ width, height: 900 })
        for (const path of ['/ai-gateway/tokens', '/ai-gateway/providers', '/ai-gateway/channels', '/ai-gateway/logs', '/settings/users']) {
          await page.goto(base + '#' + path)
          await page.locator('tbody tr').first().waitFor()
          await untilEqual(() => tableFaults(page), [], `tables at ${width} px on ${path}`)
        }
      }
      await page.goto(base + '#/ai-gateway/tokens')
      const ip = page.locator('th', { hasText: 'IP 规则' })
      await ip.scrollIntoViewIfNeeded()
      expect(await visibleAtCentre(page, ip), 'IP column reachable and uncovered at 1440 px')
      await page.setViewportSize({ width: 1440, height: 900 })

      // the overview says it is loading, then shows the error instead of zeros
      let release
      const held = new Promise((r) => (release = r))
      await page.route(/\/v1\/ai\/gateway\/summary/, async (route) => {
        await held
        await route.fulfill({ status: 500, contentType: 'text/plain', body: 'summary store unavailable' })
      })
      await page.goto(base + '#/ai-gateway/overview')
      await page.getByTestId('overview-loading').waitFor()
      expect(!(await page.getByTestId('overview').getByText('暂无调用').count()), 'no "no calls" while loading')
      await screenshot(page, 'operator-overview-loading')
      release()
      await page.getByTestId('overview').getByRole('alert').getByText('summary store unavailable').waitFor()
      expect(!(await page.getByTestId('overview').getByText('$0.000000').count()), 'no zero figures after a failure')
      await screenshot(page, 'operator-overview-failed')
      await page.unroute(/\/v1\/ai\/gateway\/summary/)

      // a cached dashboard reloads when it is shown again
      await page.goto(base + '#/dashboard')
      await page.getByTestId('figure-calls').waitFor()
      await page.goto(base + '#/ai-gateway/proxies')
      await page.getByText('香港出口代理').waitFor()
      const asked = mock.calls.filter((c) => c.route === 'ai/gateway/summary').length
      await page.goto(base + '#/dashboard')
      await until(() => mock.calls.filter((c) => c.route === 'ai/gateway/summary').length > asked, 'dashboard reloaded on return')

      // a refused save shows in the editor, in view, and the editor's labels name their inputs
      await page.route('**/v1/ai/gateway/provider/save', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ code: '0', msg: '供应商编码已存在', data: null }) }))
      await page.setViewportSize({ width: 1280, height: 640 })
      await page.goto(base + '#/ai-gateway/providers')
      await page.locator('tr', { hasText: 'DeepSeek' }).getByRole('button', { name: '编辑' }).click()
      const ed = page.getByTestId('provider-editor')
      await ed.waitFor()
      expectEqual(await ed.getByLabel('供应商名称').inputValue(), 'DeepSeek', 'label tied to its input')
      const dangling = await ed.locator('label[for]').evaluateAll((ls) => ls.filter((l) => !document.getElementById(l.htmlFor)).map((l) => l.textContent))
      expectEqual(dangling, [], 'labels pointing nowhere')
      await page.getByTestId('editor-submit').click()
      expect(await visibleAtCentre(page, page.getByRole('dialog').getByRole('alert').getByText('供应商编码已存在')), 'refusal scrolled into view')
      await screenshot(page, 'operator-provider-refused')
      await page.unroute('**/v1/ai/gateway/provider/save')
      await page.keyboard.press('Escape')
      await page.setViewportSize({ width: 1440, height: 900 })

      // an error goes once its cause is mended; toasts stay with their page
      await page.goto(base + '#/ai-gateway/channel-accounts')
      await page.locator('tr', { hasText: 'openai-主账号' }).getByRole('button', { name: '编辑' }).click()
      const acc = page.getByTestId('account-editor')
      const firstGateway = acc.getByTestId('mapping-row').first().getByPlaceholder('网关模型名')
      await firstGateway.fill('')
      await page.getByTestId('editor-submit').click()
      await page.getByRole('dialog').getByRole('alert').getByText('请完整填写且不要重复网关模型').waitFor()
      await firstGateway.fill('gpt-4o')
      await until(async () => (await page.getByRole('dialog').getByRole('alert').count()) === 0, 'mapping error gone after the fix')
      await page.keyboard.press('Escape')
      await page.goto(base + '#/ai-gateway/providers')
      await page.locator('tr', { hasText: 'OpenAI' }).first().getByRole('button', { name: '删除' }).click()
      await page.getByRole('button', { name: '确认删除' }).click()
      await page.locator('[data-sonner-toast]').first().waitFor()
      await page.keyboard.press('Escape')
      await page.goto(base + '#/ai-gateway/proxies')
      await page.getByText('香港出口代理').waitFor()
      await until(async () => (await page.locator('[data-sonner-toast]').count()) === 0, 'toast of the previous page gone')

      // the active tab is scrolled into the tab bar's view
      await page.setViewportSize({ width: 1024, height: 768 })
      for (const p of ['/ai-gateway/overview', '/ai-gateway/providers', '/ai-gateway/channels', '/ai-gateway/channel-accounts', '/ai-gateway/tokens', '/ai-gateway/proxies', '/ai-gateway/logs', '/settings/users', '/settings/roles', '/settings/menus', '/settings/account', '/settings/messages']) {
        await page.goto(base + '#' + p)
        await page.locator(`[data-tab="${p}"]`).waitFor()
      }
      for (const key of ['/dashboard', '/settings/messages']) {
        await page.goto(base + '#' + key)
        await until(
          () =>
            page.evaluate((k) => {
              const bar = document.querySelector('[data-testid="tab-bar"]').getBoundingClientRect()
              const tab = document.querySelector(`[data-tab="${k}"]`).getBoundingClientRect()
              return tab.left >= bar.left - 1 && tab.right <= bar.right + 1
            }, key),
          `tab ${key} in view`,
        )
      }
      await screenshot(page, 'operator-tab-in-view')
    },
  },
]
