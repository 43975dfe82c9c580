import { byLabel as label, expect, expectEqual, expectMarked, screenshot, settled, unnamedControls, until } from '../lib.mjs'
import { phonePages, walkPhonePage } from '../phone-tables.mjs'
import { iLinkControl } from '../fake-ilink.mjs'
import { adminCall, adminPassword, makeGatewayKey, signIn } from '../server-session.mjs'

// Against a real server (scripts/e2e-server.sh): every editor refuses one save on its own
// (an empty or out-of-range entry) and one that the server refuses, and each time the field the
// refusal is about is marked, carries its own words and has the focus, while the form-level box
// keeps the whole sentence; an editor's own checks mark every field they refuse in one save, and
// every control of the editor is named by its label. Then every list on a phone.
const tag = Date.now().toString(36).slice(-5)
const gw = `fe${tag}`

async function choose(page, d, fieldLabel, option) {
  await label(d, fieldLabel).click()
  await page.getByRole('option', { name: option, exact: true }).click()
}

// A bound WeChat bot for the rename editor: the fake iLink platform confirms the scan at once.
async function bindBot(page, base) {
  const ilink = iLinkControl(process.env.DORVEX_E2E_ILINK_URL)
  await page.goto(base + '#/ai-applications/wechat-bot')
  await page.getByTestId('bot-bind').click()
  await page.getByTestId('bind-qr').waitFor()
  await until(async () => !!(await ilink.state()).qr?.qrcode, 'a login code issued')
  await ilink.setQrStatus('confirmed')
  await until(async () => (await page.getByTestId('bind-dialog').count()) === 0, 'bind dialog closed after the confirmation', 10000)
  await page.getByTestId('bot-row').first().waitFor()
}

async function deleteBot(page) {
  await page.getByTestId('bot-more').first().click()
  await page.getByRole('menuitem', { name: '删除' }).click()
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
  await page.getByText('暂无微信 Bot').waitFor()
}

// One row an editor: how it opens, and its two refused saves. `fill` enters the refused input;
// `field` is the control that must be marked with `words`; `box` is the form-level sentence where
// the marked fields share one; `also` are further fields marked by the same refusal.
const editors = [
  {
    editor: 'provider',
    path: '/ai-gateway/providers',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async () => {},
      field: '供应商名称',
      words: '供应商名称不能为空',
      box: '供应商名称和编码不能为空',
      also: [['供应商编码', '供应商编码不能为空'], ['API 基础地址', 'API 基础地址不能为空']],
    },
    server: {
      fill: async (page, d) => {
        await label(d, '供应商名称').fill(`坏地址${tag}`)
        await label(d, '供应商编码').fill(`bad-url-${tag}`)
        await label(d, 'API 基础地址').fill('not a url')
      },
      field: 'API 基础地址',
      words: '供应商 BaseURL 必须是有效的 HTTP 或 HTTPS 地址',
    },
  },
  {
    editor: 'provider-duplicate-code',
    path: '/ai-gateway/providers',
    open: (page) => page.getByTestId('resource-create').click(),
    server: {
      fill: async (page, d) => {
        await label(d, '供应商名称').fill(`重复${tag}`)
        await label(d, '供应商编码').fill(gw.toLowerCase())
        await label(d, 'API 基础地址').fill('https://api.example.com/v1')
      },
      field: '供应商编码',
      words: '供应商编码已存在',
    },
  },
  {
    editor: 'channel',
    path: '/ai-gateway/channels',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async (page, d) => {
        await label(d, '渠道名称').fill(`权重${tag}`)
        await label(d, '权重').fill('0')
      },
      field: '权重',
      words: '权重范围 1–10000',
      box: '渠道权重必须在 1 到 10000 之间',
    },
    server: {
      fill: async (page, d) => {
        await label(d, '权重').fill('1')
        await label(d, '成本倍率').fill('5000')
      },
      field: '成本倍率',
      words: '渠道成本倍率不能超过 1000',
    },
  },
  {
    editor: 'account',
    path: '/ai-gateway/channel-accounts',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async () => {},
      field: '账户名称',
      words: '账户名称不能为空',
      box: '请选择关联渠道，并填写账户名称和 API Key',
      also: [['API Key', 'API Key 不能为空'], ['模型映射', '请至少添加一个模型映射']],
    },
    server: {
      fill: async (page, d) => {
        await choose(page, d, '关联渠道', `${gw} / ${gw}`)
        await label(d, '账户名称').fill('长'.repeat(81))
        await label(d, 'API Key').fill('sk-e2e-field-errors')
        await d.getByTestId('mapping-add').click()
      },
      field: '账户名称',
      words: '账户名称不能超过 80 个字符',
    },
  },
  {
    editor: 'account-mapping',
    path: '/ai-gateway/channel-accounts',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async (page, d) => {
        await choose(page, d, '关联渠道', `${gw} / ${gw}`)
        await label(d, '账户名称').fill(`映射${tag}`)
        await label(d, 'API Key').fill('sk-e2e-field-errors')
        await d.getByTestId('mapping-add').click()
        await label(d, '网关模型 1').fill('')
      },
      field: '网关模型 1',
      words: '请填写网关模型',
      box: '请完整填写且不要重复网关模型',
    },
  },
  {
    editor: 'proxy',
    path: '/ai-gateway/proxies',
    open: (page) => page.getByTestId('resource-create').click(),
    client: { fill: async () => {}, field: '代理名称', words: '代理名称不能为空', box: '代理名称和主机不能为空', also: [['代理主机', '代理主机不能为空']] },
    server: {
      fill: async (page, d) => {
        await label(d, '代理名称').fill(`坏主机${tag}`)
        await label(d, '代理主机').fill('bad host!')
      },
      field: '代理主机',
      words: '代理主机必须是有效的 IP 地址或域名',
    },
  },
  {
    editor: 'key',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async (page, d) => {
        await label(d, '密钥名称').fill(`限流${tag}`)
        await choose(page, d, '关联渠道号池', `${gw} / ${gw}`)
        await d.getByRole('button', { name: 'gpt-4o-mini' }).click()
        await label(d, 'RPM').fill('-5')
      },
      field: 'RPM',
      words: 'RPM 不能为负数',
    },
    server: {
      fill: async (page, d) => {
        await label(d, '密钥名称').fill('长'.repeat(81))
        await label(d, 'RPM').fill('60')
      },
      field: '密钥名称',
      words: '访问 Token 名称不能超过 80 个字符',
    },
  },
  {
    editor: 'key-empty',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    client: { fill: async () => {}, field: '密钥名称', words: '密钥名称不能为空', also: [['关联渠道号池', '请选择关联渠道号池'], ['可用模型', '请至少选择一个关联渠道模型']] },
  },
  {
    editor: 'key-quota',
    path: '/ai-gateway/tokens',
    open: (page) => page.getByTestId('resource-create').click(),
    client: {
      fill: async (page, d) => {
        await label(d, '密钥名称').fill(`额度${tag}`)
        await choose(page, d, '关联渠道号池', `${gw} / ${gw}`)
        await d.getByRole('button', { name: 'gpt-4o-mini' }).click()
        await label(d, '额度（USD）').fill('-1')
      },
      field: '额度（USD）',
      words: '额度不能为负数',
    },
  },
  {
    editor: 'user',
    path: '/settings/users',
    open: (page) => page.getByTestId('user-create').click(),
    submit: (page, d) => d.getByRole('button', { name: '保存', exact: true }).click(),
    client: { fill: async () => {}, field: '登录账号', words: '请输入登录账号', also: [['初始密码', '请输入初始密码']] },
    server: {
      fill: async (page, d) => {
        await label(d, '登录账号').fill('admin')
        await label(d, '初始密码').fill('Admin-2468')
      },
      field: '登录账号',
      words: '用户名已存在',
    },
  },
  {
    editor: 'role',
    path: '/settings/roles',
    open: (page) => page.getByTestId('role-create').click(),
    submit: (page, d) => d.getByRole('button', { name: '保存', exact: true }).click(),
    client: { fill: async () => {}, field: '角色名称', words: '请填写角色名称', box: '请填写角色名称和别名', also: [['角色别名', '请填写角色别名']] },
    server: {
      fill: async (page, d) => {
        await label(d, '角色名称').fill('系统管理员')
        await label(d, '角色别名').fill(`dup${tag}`)
      },
      field: '角色名称',
      words: '角色名称已存在',
    },
  },
  {
    // on a phone the dialog is a bottom sheet: the marked field must be brought into view
    editor: 'agent',
    viewport: { width: 390, height: 844 },
    path: '/ai-applications/remote-agent/agents',
    open: (page) => page.getByTestId('agent-create').click(),
    client: { fill: async () => {}, field: 'Agent Key', words: 'Agent Key 不能为空', box: 'Agent Key 和名称不能为空', also: [['名称', '名称不能为空']] },
    server: {
      fill: async (page, d) => {
        await label(d, 'Agent Key').fill('bad key!')
        await label(d, '名称').fill(`坏 Key ${tag}`)
      },
      field: 'Agent Key',
      words: 'Agent Key 只能包含字母、数字、连字符和下划线',
    },
  },
  {
    editor: 'code-review-project',
    path: '/ai-applications/code-review/projects',
    open: (page) => page.getByTestId('project-create').click(),
    client: { fill: async () => {}, field: '项目名称', words: '项目名称不能为空', box: '名称、仓库地址、AI API 密钥和模型不能为空', also: [['仓库地址', '仓库地址不能为空'], ['AI 网关 API 密钥', '请选择 AI 网关 API 密钥'], ['模型', '模型不能为空']] },
    server: {
      fill: async (page, d) => {
        await label(d, '项目名称').fill(`坏仓库${tag}`)
        await label(d, '仓库地址').fill('ftp://bad host/repo')
        await choose(page, d, 'AI 网关 API 密钥', gw)
        await label(d, '模型').fill('gpt-4o-mini')
      },
      field: '仓库地址',
      words: '仓库地址必须是有效的 HTTPS URL',
    },
  },
  {
    editor: 'push-channel',
    path: '/ai-applications/code-review/projects',
    open: async (page) => {
      await page.getByTestId('project-row').filter({ hasText: `推送${tag}` }).getByRole('button', { name: '推送渠道' }).click()
      await page.getByTestId('channel-add').click()
    },
    submit: (page) => page.getByTestId('channels-save').click(),
    client: { fill: async () => {}, field: 'WebHook 地址', words: '请填写机器人 Webhook 地址', box: '请填写机器人 Webhook 地址' },
    server: { fill: async (page, d) => label(d, 'WebHook 地址').fill('not a url'), field: 'WebHook 地址', words: 'Webhook 地址格式不正确' },
  },
  {
    editor: 'wechat-bot',
    path: '/ai-applications/wechat-bot',
    needsILink: true,
    open: async (page) => {
      await page.getByTestId('bot-more').first().click()
      await page.getByRole('menuitem', { name: '重命名' }).click()
    },
    submit: (page) => page.getByTestId('rename-save').click(),
    client: { fill: async (page, d) => label(d, '名称').fill(''), field: '名称', words: '名称不能为空' },
    server: {
      // the input stops at 100 characters; an older client's longer name is the server's to refuse
      fill: async (page, d) => {
        await d.getByTestId('rename-input').evaluate((el) => el.removeAttribute('maxlength'))
        await label(d, '名称').fill('长'.repeat(101))
      },
      field: '名称',
      words: 'Bot 名称不能为空且不能超过 100 个字符',
    },
  },
]

async function refusedSave(page, row, side) {
  const c = row[side]
  const d = page.getByRole('dialog')
  const what = `${row.editor} (${side})`
  await c.fill(page, d)
  expectEqual(await unnamedControls(d), [], `${what}: controls without a name`)
  await (row.submit ? row.submit(page, d) : page.getByTestId('editor-submit').click())
  const field = label(d, c.field)
  await expectMarked(page, field, c.words, what)
  for (const [other, words] of c.also ?? []) await expectMarked(page, label(d, other), words, `${what}: ${other}`, { focused: false })
  expectEqual(await d.locator('[aria-invalid="true"]').count(), 1 + (c.also?.length ?? 0), `${what}: no other field marked`)
  if (c.box) await d.getByRole('alert').filter({ hasText: c.box }).first().waitFor({ timeout: 5000 })
  const shown = await field.evaluate((el) => {
    const box = (el.closest('[data-field]') ?? el).getBoundingClientRect()
    return box.top >= 0 && box.bottom <= window.innerHeight
  })
  expect(shown, `${what}: the marked field with its label in view`)
  await screenshot(page, `server-field-error-${row.editor}-${side}`)
}

export default [
  {
    name: 'server-editors-mark-the-refused-field',
    target: 'server',
    async run({ page, base }) {
      await signIn(page, base, 'admin', adminPassword)
      await makeGatewayKey(page, base, gw)
      const key = ((await adminCall(page, base, 'ai/gateway/token/page', { page: 1, pageSize: 100 })).records || []).find((t) => t.name === gw)
      await adminCall(page, base, 'ai-applications/code-review/project/save', {
        name: `推送${tag}`, provider: 'github', repositoryUrl: 'https://nonexistent.invalid/push.git', defaultBranch: 'main', accessTokenId: key.id, model: 'gpt-4o-mini', pushEnabled: true, pullRequestEnabled: true, status: 1,
      })
      const ilink = !!process.env.DORVEX_E2E_ILINK_URL
      if (ilink) await bindBot(page, base)
      for (const row of editors) {
        if (row.needsILink && !ilink) {
          console.log(`     (${row.editor} skipped: DORVEX_E2E_ILINK_URL names no fake iLink platform)`)
          continue
        }
        await page.setViewportSize(row.viewport ?? { width: 1440, height: 900 })
        await page.goto(base + '#' + row.path)
        await row.open(page)
        await page.getByRole('dialog').waitFor()
        for (const side of ['client', 'server']) if (row[side]) await refusedSave(page, row, side)
        await page.keyboard.press('Escape')
        await until(async () => (await page.getByRole('dialog').count()) === 0, `${row.editor}: editor closed`)
      }
      if (ilink) await deleteBot(page)
    },
  },
  {
    // every list on a phone, its first row with a long name: name and state in view, each action opening that row
    name: 'server-phone-tables',
    target: 'server',
    phone: true,
    async run({ page, base }) {
      await signIn(page, base, 'admin', adminPassword)
      const long = (what) => `${what}${tag}·` + '华东生产环境值班告警与夜间巡检专用'.repeat(3)
      const call = (path, body) => adminCall(page, base, path, body)
      const named = async (route, name) => ((await call(route, { page: 1, pageSize: 100 })).records || []).find((x) => x.name === name || x.realName === name)
      const made = async (route, body, list = route.replace(/(save|create|resource-set|assign-set)$/, 'page')) => {
        await call(route, body)
        return named(list, body.realName ?? body.name)
      }
      const provider = await made('ai/gateway/provider/save', { name: long('供应商'), code: `phone-${tag}`, protocol: 'openai', baseUrl: 'http://127.0.0.1:9/v1', models: 'gpt-4o-mini,local-fake-model', timeoutMs: 60000, status: 1 })
      const proxy = await made('ai/gateway/proxy/save', { name: long('代理'), scheme: 'http', host: '127.0.0.1', port: 9, status: 1 })
      const channel = await made('ai/gateway/channel/save', { providerId: provider.id, name: long('渠道'), priority: 10, weight: 1, rpm: 0, tpm: 0, costMultiplier: 1, status: 1 })
      const account = await made('ai/gateway/channel-account/save', { channelId: channel.id, name: long('账号'), apiKey: 'sk-e2e-phone-unused', models: JSON.stringify({ 'gpt-4o-mini': 'gpt-4o-mini' }), status: 1 })
      const token = await made('ai/gateway/token/save', { name: long('密钥'), channelId: channel.id, models: 'gpt-4o-mini', rpm: 0, tpm: 0, quotaAmount: 0, expireAt: 0, status: 1 })
      // the settings lists are oldest first: their rows are brought first by a search
      const role = { ...(await made('sys/role/resource-set', { name: long('角色'), alias: `phone${tag}`, status: 1, sort: 0, remark: '', resourceIds: [] })), search: ['角色别名', `phone${tag}`] }
      const user = { ...(await made('sys/user/assign-set', { username: `phone_${tag}`, password: 'Phone-2468-x', realName: long('用户'), nickName: '', jobNum: '', sex: 1, phone: '', email: '', roleIds: [] })), search: ['登录账号', `phone_${tag}`] }
      // an agent's and a project's name are at most 100 bytes, so long ones are written in ASCII
      const agent = await made('ai-applications/remote-agent/agent/create', { agentKey: `phone-${tag}`, name: `Agent ${tag} build runner of the east china production night shift, kept for the on-call team`.slice(0, 100) })
      const project = await made('ai-applications/code-review/project/save', {
        name: `Project ${tag} payment gateway of the east china production cluster, reviewed on every push`.slice(0, 100), provider: 'github', repositoryUrl: `https://nonexistent.invalid/platform/${'payment-gateway-service-'.repeat(3)}${tag}.git`, defaultBranch: 'main', accessTokenId: token.id, model: 'gpt-4o-mini', pushEnabled: true, pullRequestEnabled: false, status: 1,
      })
      // the bot takes the longest name there is: 100 characters
      let bot = null
      if (process.env.DORVEX_E2E_ILINK_URL) {
        await bindBot(page, base)
        const bound = (await call('ai-applications/wechat-bot/bot/page', { page: 1, pageSize: 100 })).records[0]
        const name = long('Bot').padEnd(100, '巡').slice(0, 100)
        await call('ai-applications/wechat-bot/bot/rename', { id: bound.id, name })
        bot = { ...bound, name }
      }
      for (const p of phonePages({ agent, bot, project, provider, channel, account, token, proxy, user, role })) await walkPhonePage(page, base, p, 'server-phone-table-')

      // the role editor keeps its fields and its tree's buttons off the screen's edge, with the server's whole menu tree
      await page.goto(base + '#/settings/roles')
      await page.getByPlaceholder('角色别名', { exact: true }).fill(`phone${tag}`)
      await page.keyboard.press('Enter')
      await page.locator('[data-row-card]').first().getByRole('button', { name: '编辑', exact: true }).tap()
      const editor = page.getByRole('dialog')
      await page.getByTestId('role-tree').locator('label').first().waitFor()
      await settled(page)
      const edges = await editor.evaluate((d) => {
        const right = (el) => Math.round(el.getBoundingClientRect().right)
        const controls = [...d.querySelectorAll('input, textarea, [role="combobox"]')].filter((el) => el.getClientRects().length && el.type !== 'checkbox')
        const clear = [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === '清空')
        return { fields: Math.max(...controls.map(right)), clear: right(clear), screen: innerWidth }
      })
      expect(edges.fields <= edges.screen - 12 && edges.clear <= edges.screen - 12, `role editor off the edge: ${JSON.stringify(edges)}`)
      await screenshot(page, 'server-phone-role-editor')
      await page.keyboard.press('Escape')

      // the provider's code is read whole, on one line
      await page.goto(base + '#/ai-gateway/providers')
      const code = page.locator('[data-row-card]').first().locator('code', { hasText: `phone-${tag}` })
      expectEqual(await code.evaluate((el) => el.getClientRects().length), 1, 'the provider code on one line')
      if (bot) {
        await page.goto(base + '#/ai-applications/wechat-bot')
        await deleteBot(page)
      }
    },
  },
]
