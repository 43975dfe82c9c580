import { expect, expectEqual, expectMarked, screenshot, signIn, until } from '../lib.mjs'

const lastCall = (mock, route) => [...mock.calls].reverse().find((c) => c.route === route)

/** The focused element's test id, name or id, and whether it is marked invalid. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return { tag: el?.tagName.toLowerCase(), id: el?.id || el?.getAttribute('data-testid') || '', invalid: el?.getAttribute('aria-invalid') === 'true' }
  })

export default [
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
