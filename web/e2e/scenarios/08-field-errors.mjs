import { byLabel, expect, expectEqual, expectMarked, screenshot, signIn, unnamedControls, until } from '../lib.mjs'

const lastCall = (mock, route) => [...mock.calls].reverse().find((c) => c.route === route)

/** The focused element's test id, name or id, and whether it is marked invalid. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return { tag: el?.tagName.toLowerCase(), id: el?.id || el?.getAttribute('data-testid') || '', invalid: el?.getAttribute('aria-invalid') === 'true' }
  })

// Every editor dialog, how it opens and how its hidden fields are brought out, for the check that
// each of its controls is named by its label.
const dialogs = [
  { editor: 'provider', path: '/ai-gateway/providers', open: (page) => page.getByTestId('resource-create').click() },
  { editor: 'channel', path: '/ai-gateway/channels', open: (page) => page.getByTestId('resource-create').click(), reveal: (page, d) => d.getByTestId('pricing-add').click() },
  { editor: 'account', path: '/ai-gateway/channel-accounts', open: (page) => page.getByTestId('resource-create').click(), reveal: (page, d) => d.getByTestId('mapping-add').click() },
  { editor: 'proxy', path: '/ai-gateway/proxies', open: (page) => page.getByTestId('resource-create').click() },
  {
    editor: 'key',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    // the IP rule, the spend limits and the expiry show their fields once switched on
    reveal: async (page, d) => {
      for (const sw of await d.getByRole('switch').all()) await sw.click()
      await d.getByTestId('token-expiry').waitFor()
    },
  },
  { editor: 'key-tags', path: '/ai-gateway/tokens', open: (page) => page.getByTestId('token-tags').click() },
  {
    editor: 'ccswitch-import',
    path: '/ai-gateway/tokens',
    open: async (page) => {
      await page.getByTestId('token-menu').first().click()
      await page.getByRole('menuitem', { name: '导入到 CC Switch' }).click()
    },
  },
  { editor: 'user', path: '/settings/users', open: (page) => page.getByTestId('user-create').click() },
  { editor: 'user-password', path: '/settings/users', open: (page) => page.getByRole('row', { name: /王丽/ }).getByRole('button', { name: '重置密码' }).click() },
  { editor: 'role', path: '/settings/roles', open: (page) => page.getByTestId('role-create').click() },
  { editor: 'menu', path: '/settings/menus', open: (page) => page.getByTestId('menu-create').click() },
  { editor: 'agent', path: '/ai-applications/remote-agent/agents', open: (page) => page.getByTestId('agent-create').click() },
  {
    editor: 'conversation',
    path: '/ai-applications/remote-agent/agents',
    open: async (page) => {
      await page.getByTestId('agent-open-console').first().click()
      await page.getByTestId('conversation-create').click()
    },
  },
  { editor: 'project', path: '/ai-applications/code-review/projects', open: (page) => page.getByTestId('project-create').click() },
  {
    editor: 'push-channels',
    path: '/ai-applications/code-review/projects',
    open: (page) => page.locator('[data-testid="project-row"]', { hasText: '支付服务' }).getByRole('button', { name: '推送渠道' }).click(),
    reveal: (page, d) => d.getByTestId('channel-add').click(),
  },
  {
    editor: 'wechat-bot-rename',
    path: '/ai-applications/wechat-bot',
    open: async (page) => {
      await page.getByTestId('bot-more').first().click()
      await page.getByRole('menuitem', { name: '重命名' }).click()
    },
  },
]

// Refused saves of the editors: each field the save is refused for is marked, carries its words
// and is found by its label; the focus is on the first. `marked` lists [label, words] in the
// order of the form; `box` is the form-level sentence where there is one; `shot` names the screenshot;
// `form` is where the fields are when they are on a page, not in a dialog.
const refusals = [
  {
    what: 'provider with every required field empty',
    shot: 'provider-required',
    path: '/ai-gateway/providers',
    open: (page) => page.getByTestId('resource-create').click(),
    marked: [['供应商名称', '供应商名称不能为空'], ['供应商编码', '供应商编码不能为空'], ['API 基础地址', 'API 基础地址不能为空']],
    box: '供应商名称和编码不能为空',
  },
  {
    what: 'channel without a name and with weight 0',
    shot: 'channel-required-weight',
    path: '/ai-gateway/channels',
    open: (page) => page.getByTestId('resource-create').click(),
    fill: (page, d) => byLabel(d, '权重').fill('0'),
    marked: [['渠道名称', '渠道名称不能为空'], ['权重', '权重范围 1–10000']],
    box: '渠道供应商和名称不能为空',
  },
  {
    what: 'account with name, key and mapping missing',
    shot: 'account-required',
    path: '/ai-gateway/channel-accounts',
    open: (page) => page.getByTestId('resource-create').click(),
    marked: [['账户名称', '账户名称不能为空'], ['API Key', 'API Key 不能为空'], ['模型映射', '请至少添加一个模型映射']],
    box: '请选择关联渠道，并填写账户名称和 API Key',
  },
  {
    what: 'account mapping with an empty gateway model',
    shot: 'account-mapping',
    path: '/ai-gateway/channel-accounts',
    open: (page) => page.getByTestId('resource-create').click(),
    fill: async (page, d) => {
      await byLabel(d, '账户名称').fill('映射')
      await byLabel(d, 'API Key').fill('sk-mapping')
      await d.getByTestId('mapping-add').click()
      await d.getByTestId('mapping-add').click()
      await byLabel(d, '网关模型 1').fill('')
      await byLabel(d, '网关模型 2').fill('gpt-4o')
    },
    marked: [['网关模型 1', '请填写网关模型']],
    box: '请完整填写且不要重复网关模型',
  },
  {
    what: 'key with every required field empty',
    shot: 'key-required',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    marked: [['密钥名称', '密钥名称不能为空'], ['关联渠道号池', '请选择关联渠道号池'], ['可用模型', '请至少选择一个关联渠道模型']],
  },
  {
    what: 'key with a negative cost quota',
    shot: 'key-quota',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    fill: async (page, d) => {
      await byLabel(d, '密钥名称').fill('额度')
      await byLabel(d, '关联渠道号池').click()
      await page.getByRole('option', { name: 'OpenAI / OpenAI 主线路', exact: true }).click()
      await d.getByTestId('models-all').click()
      await byLabel(d, 'TPM').fill('-1')
      await byLabel(d, '额度（USD）').fill('-1')
    },
    marked: [['TPM', 'TPM 不能为负数'], ['额度（USD）', '额度不能为负数']],
  },
  {
    what: 'user without account and password',
    shot: 'user-required',
    path: '/settings/users',
    open: (page) => page.getByTestId('user-create').click(),
    marked: [['登录账号', '请输入登录账号'], ['初始密码', '请输入初始密码']],
  },
  {
    what: 'menu without name and path, with bad parameters',
    shot: 'menu-required-query',
    path: '/settings/menus',
    open: (page) => page.getByTestId('menu-create').click(),
    fill: (page, d) => byLabel(d, '路由参数 (JSON)').fill('{'),
    marked: [['菜单名称', '请填写菜单名称'], ['路由地址', '请填写路由地址'], ['路由参数 (JSON)', '路由参数必须是有效的 JSON']],
    box: '请填写菜单名称和路由地址',
  },
  {
    what: 'agent without key and name, with a wait out of range',
    shot: 'agent-required-wait',
    path: '/ai-applications/remote-agent/agents',
    open: (page) => page.getByTestId('agent-create').click(),
    fill: (page, d) => byLabel(d, '长轮询等待（秒）').fill('30'),
    marked: [['Agent Key', 'Agent Key 不能为空'], ['名称', '名称不能为空'], ['长轮询等待（秒）', '长轮询等待范围 1–25 秒']],
    box: 'Agent Key 和名称不能为空',
  },
  {
    what: 'own profile with a bad phone and e-mail',
    shot: 'account-settings-contact',
    path: '/settings/account',
    form: (page) => page.locator('form').first(),
    fill: async (page, f) => {
      await byLabel(f, '手机号').fill('123')
      await byLabel(f, '邮箱').fill('not-mail')
    },
    submit: (f) => f.getByRole('button', { name: '保存资料' }).click(),
    marked: [['手机号', '请输入正确的 11 位手机号'], ['邮箱', '请输入正确的邮箱地址']],
  },
]

/** The dialog's submit: the editors' own button, else the one named 保存. */
async function submit(d) {
  const own = d.page().getByTestId('editor-submit')
  await ((await own.count()) ? own : d.getByRole('button', { name: '保存', exact: true })).click()
}

export default [
  {
    name: 'every-editor-names-each-field-by-its-label',
    async run({ page, base, mock }) {
      mock.wechatBot.bots.push({ id: '880000000000000009', name: '命名 Bot', botId: 'named-bot@im.bot', status: 'ONLINE', enabled: true, lastError: '', messageCount: 0, connectedAt: Date.now() })
      await signIn(page, base, '/ai-gateway/providers')
      const unnamed = {}
      for (const row of dialogs) {
        await page.goto(base + '#' + row.path)
        await row.open(page)
        const d = page.getByRole('dialog')
        await d.waitFor()
        await row.reveal?.(page, d)
        // a select's list or a switch's field comes a frame late; the controls are read once they stand
        await until(async () => (await d.locator('input, [role=combobox], textarea').count()) > 0, `${row.editor}: controls shown`)
        const found = await unnamedControls(d)
        if (found.length) unnamed[row.editor] = found
        await page.keyboard.press('Escape')
        await until(async () => (await page.getByRole('dialog').count()) === 0, `${row.editor}: closed`)
      }
      // the own account's profile and password are edited on a page of their own
      await page.goto(base + '#/settings/account')
      const profile = page.locator('form').first()
      await byLabel(profile, '手机号').waitFor()
      const found = await unnamedControls(profile)
      if (found.length) unnamed['account-settings'] = found
      expectEqual(unnamed, {}, 'controls without a name')
    },
  },
  {
    name: 'a refused save marks every field it is refused for',
    async run({ page, base }) {
      await signIn(page, base, '/ai-gateway/providers')
      for (const c of refusals) {
        await page.goto(base + '#' + c.path)
        await c.open?.(page)
        const d = c.form ? c.form(page) : page.getByRole('dialog')
        await d.waitFor()
        await c.fill?.(page, d)
        await (c.submit ? c.submit(d) : submit(d))
        for (const [i, [label, words]] of c.marked.entries()) await expectMarked(page, byLabel(d, label), words, `${c.what}: ${label}`, { focused: i === 0 })
        expectEqual(await d.locator('[aria-invalid="true"]').count(), c.marked.length, `${c.what}: no other field marked`)
        if (c.box) await d.getByRole('alert').filter({ hasText: c.box }).first().waitFor({ timeout: 5000 })
        await screenshot(page, `field-errors-${c.shot}`)
        if (c.form) continue
        await page.keyboard.press('Escape')
        await until(async () => (await page.getByRole('dialog').count()) === 0, `${c.what}: closed`)
      }
    },
  },

  {
    name: 'sign-in-marks-the-missing-field',
    async run({ page, base }) {
      await page.goto(base + '#/login')
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await page.getByTestId('login-submit').click()
      await expectMarked(page, page.locator('#login-username'), '请输入用户名', 'empty sign-in')
      expectEqual(await page.locator('#login-password').getAttribute('aria-invalid'), 'true', 'password marked too')
      expectEqual((await page.locator('#login-password-error').textContent()).trim(), '请输入密码', 'each field its own words')
      expectEqual(await page.getByTestId('login-error').count(), 0, 'no form-level box for a missing entry')
      await screenshot(page, 'login-field-error')
      await page.locator('#login-username').fill('admin')
      await until(async () => (await page.locator('#login-username').getAttribute('aria-invalid')) === null, 'mark gone once typed')
      await page.locator('#login-password').fill('secret123')
      await page.getByTestId('login-submit').click()
      await expectMarked(page, page.getByTestId('captcha-input'), '请输入验证码', 'no captcha')
    },
  },
  {
    name: 'gateway-editors-mark-their-field-and-key-created-with-select-all',
    async run({ page, base, mock }) {
      await signIn(page, base, '/ai-gateway/tokens')
      await page.getByTestId('token-row').first().waitFor()
      await page.getByTestId('resource-create').click()
      const ed = page.getByTestId('token-editor')
      await ed.waitFor()
      // the dialog opens on its first field, not on the close button
      await until(async () => (await focused(page)).tag === 'input', 'focus on the first field')
      await ed.getByPlaceholder('例如 研发团队').fill('全选密钥')
      await page.getByTestId('editor-submit').click()
      await expectMarked(page, ed.getByRole('combobox').first(), '请选择关联渠道号池', 'no channel')
      await ed.getByRole('combobox').first().click()
      await page.getByRole('option', { name: 'OpenAI / OpenAI 主线路', exact: true }).click()
      // nothing looks chosen before it is chosen
      const chips = ed.getByTestId('token-models').locator('button[aria-pressed]')
      expectEqual(await chips.evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed'))), ['false', 'false'], 'no model chosen yet')
      await page.getByTestId('editor-submit').click()
      await expectMarked(page, ed.getByTestId('token-models'), '请至少选择一个关联渠道模型', 'no model')
      await ed.getByTestId('models-all').click()
      expectEqual(await chips.evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed'))), ['true', 'true'], 'all chosen')
      await ed.getByTestId('models-none').click()
      expectEqual(await chips.evaluateAll((b) => b.map((x) => x.getAttribute('aria-pressed'))), ['false', 'false'], 'all cleared')
      await ed.getByTestId('models-all').click()
      // Enter in a single-line field submits the dialog's one primary action
      await ed.getByPlaceholder('例如 研发团队').press('Enter')
      await page.getByTestId('created-token').waitFor()
      expectEqual(lastCall(mock, 'ai/gateway/token/save').body.models, 'gpt-4o,gpt-4o-mini', 'both models sent')
      const key = (await page.getByTestId('created-token-text').textContent()).trim()
      const url = base.replace(/\/$/, '') + '/v1'
      expectEqual((await page.getByTestId('created-token-base-url').textContent()).trim(), url, 'base URL')
      expectEqual((await page.getByTestId('created-token-anthropic-base').textContent()).trim(), base.replace(/\/$/, ''), 'Anthropic SDK base URL')
      const curl = await page.getByTestId('created-token-curl').textContent()
      expect(curl.includes(`curl ${url}/chat/completions`) && curl.includes(`Bearer ${key}`) && curl.includes('"model":"gpt-4o"'), `example call: ${curl}`)
      expect((await page.getByTestId('created-token-note').textContent()).includes('复制连接信息'), 'the note points at the row menu')
      await screenshot(page, 'gateway-token-created-example')
      await page.getByTestId('created-token-done').click()

      // the account editor marks the fields it needs
      await page.goto(base + '#/ai-gateway/channel-accounts')
      await page.getByTestId('resource-create').click()
      const acc = page.getByTestId('account-editor')
      await acc.waitFor()
      await page.getByTestId('editor-submit').click()
      // the channel comes chosen; the name and the key are missing
      await expectMarked(page, acc.getByLabel('账户名称'), '账户名称不能为空', 'empty account')
      expectEqual(await page.getByTestId('account-key').getAttribute('aria-invalid'), 'true', 'key marked too')
    },
  },
  {
    name: 'application-and-settings-editors-mark-their-field',
    async run({ page, base }) {
      await signIn(page, base, '/ai-applications/remote-agent/agents')
      await page.getByTestId('agent-create').click()
      const agent = page.getByTestId('agent-editor')
      await agent.waitFor()
      await page.getByTestId('editor-submit').click()
      await expectMarked(page, agent.getByLabel('Agent Key'), 'Agent Key 不能为空', 'empty agent')
      await page.keyboard.press('Escape')

      await page.goto(base + '#/ai-applications/code-review/projects')
      await page.getByTestId('project-create').click()
      const project = page.getByTestId('project-editor')
      await project.waitFor()
      await page.getByTestId('editor-submit').click()
      await expectMarked(page, project.getByLabel('项目名称'), '项目名称不能为空', 'empty project')
      await screenshot(page, 'code-review-project-field-error')
      await page.keyboard.press('Escape')

      await page.goto(base + '#/settings/users')
      await page.getByText('王丽').waitFor()
      await page.getByTestId('user-create').click()
      const user = page.getByRole('dialog')
      await user.getByLabel('登录账号').fill('carol')
      await user.getByLabel('初始密码').fill('abcdef')
      await user.getByLabel('初始密码').press('Enter')
      await expectMarked(page, user.getByLabel('初始密码'), '登录密码必须包含字母、数字、特殊字符中的至少两种', 'weak password')
      await page.keyboard.press('Escape')

      await page.goto(base + '#/settings/roles')
      await page.getByTestId('role-create').click()
      await page.getByRole('dialog').getByRole('button', { name: '保存' }).click()
      await expectMarked(page, page.getByRole('dialog').getByLabel('角色名称'), '请填写角色名称', 'empty role')
      await page.keyboard.press('Escape')

      await page.goto(base + '#/settings/menus')
      await page.getByTestId('menu-create').click()
      await page.getByRole('dialog').getByRole('button', { name: '保存' }).click()
      await expectMarked(page, page.getByRole('dialog').getByLabel('菜单名称'), '请填写菜单名称', 'empty menu')
    },
  },
]
