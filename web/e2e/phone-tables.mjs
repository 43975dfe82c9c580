// The list pages on a phone, for the mock and the server scenarios alike: every row is a card with
// its name and state in view, a long name cut to two lines and opened by a tap, and its actions
// under it, each opening the row it belongs to.
import { expect, screenshot, settled, until, visibleAtCentre } from './lib.mjs'

const OPEN_LAYERS = '[role="dialog"], [role="alertdialog"], [role="menu"]'

/** Waits for the first card to be the row named `text` and checks its head; gives the card. */
export async function expectRowCard(page, text, what) {
  const card = page.locator('[data-row-card]').first()
  const name = card.getByTestId('row-card-head').getByTestId('clamp-text').first()
  await until(async () => (await name.getAttribute('title', { timeout: 500 })) === text, `${what}: the first card is the row named ${text.slice(0, 20)}…`, 10000)
  await settled(page)
  const state = card.getByTestId('row-card-state').locator(':scope > *').first()
  expect(await visibleAtCentre(page, name), `${what}: the name in view and not covered`)
  expect(await visibleAtCentre(page, state), `${what}: the state in view and not covered`)
  const cut = () =>
    name.evaluate((el) => {
      const line = parseFloat(getComputedStyle(el).lineHeight)
      return { lines: Math.round(el.getBoundingClientRect().height / line), cut: el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1 }
    })
  const before = await cut()
  expect(before.cut && before.lines <= 2, `${what}: the long name cut to a line or two: ${JSON.stringify(before)}`)
  // a tap opens the whole name in place; outside a link a second tap cuts it again
  await name.tap()
  await until(async () => (await name.getAttribute('data-open')) === 'true', `${what}: the name opened by a tap`)
  const opened = await cut()
  expect(!opened.cut && opened.lines > before.lines, `${what}: the whole name shown: ${JSON.stringify(opened)}`)
  if (!(await name.evaluate((el) => !!el.closest('a')))) {
    await name.tap()
    await until(async () => (await name.getAttribute('data-open')) === null, `${what}: the name cut again by a second tap`)
  } else {
    await page.reload()
    await until(async () => (await name.getAttribute('title', { timeout: 500 })) === text, `${what}: the list again after a reload`, 10000)
  }
  await settled(page)
  return card
}

/**
 * Taps one of the card's actions ("更多操作/编辑" is an entry of its menu) and waits for what it opens:
 * `{ dialog: text }` a dialog naming the row (in its text or a field), `{ call: id }` a request for the
 * row, `{ url: part }` the row's page; then closes it and waits for the row's card again.
 */
export async function tapAction(page, { card, action, opens, what, back, text }) {
  const [button, item] = action.split('/')
  const asked = opens.call ? page.waitForRequest((r) => r.url().includes(opens.call) || (r.postData() ?? '').includes(opens.call), { timeout: 5000 }) : null
  await card.getByRole('button', { name: button, exact: true }).first().tap()
  if (item) await page.getByRole('menuitem', { name: item, exact: true }).tap()
  const where = `${what}: ${action}`
  if (opens.dialog) {
    await page
      .waitForFunction(
        (t) => [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((d) => d.textContent.includes(t) || [...d.querySelectorAll('input, textarea')].some((i) => i.value === t)),
        opens.dialog,
        { timeout: 5000 },
      )
      .catch(() => {
        throw new Error(`${where} opened no dialog naming the row`)
      })
  }
  if (asked) await asked.catch(() => { throw new Error(`${where} asked nothing for the row`) })
  if (opens.url) {
    await until(() => page.url().includes(opens.url), `${where} opened the row's page`)
    await page.goto(back)
  }
  await until(async () => {
    if (!(await page.locator(OPEN_LAYERS).count())) return true
    await page.keyboard.press('Escape')
    return false
  }, `${where}: closed again`)
  await until(async () => (await card.getByTestId('clamp-text').first().getAttribute('title', { timeout: 500 })) === text, `${where}: the row's card again`, 10000)
}

const dialog = (text) => ({ dialog: text })
const call = (id) => ({ call: id })

/**
 * The list pages of the rows given (each the first, long-named row of its list), with what each of
 * the row's actions opens: a dialog naming the row, a request for it, or its page.
 */
export function phonePages({ agent, bot, project, task, provider, channel, account, token, proxy, user, role }) {
  const pages = [
    agent && { what: 'agents', path: '/ai-applications/remote-agent/agents', text: agent.name, actions: [['控制台', { url: `/agents/${agent.id}` }], ['编辑', dialog(agent.name)], ['重置 Token', dialog(agent.name)], ['停用', call(agent.id)], ['删除', dialog(agent.name)]] },
    bot && {
      what: 'wechat-bot',
      path: '/ai-applications/wechat-bot',
      text: bot.name,
      actions: [['消息', dialog(bot.name)], ['Webhook', dialog(bot.name)], ['更多操作/重新扫码', dialog(bot.name)], ['更多操作/重命名', dialog(bot.name)], ['更多操作/重新连接', call(bot.id)], ['更多操作/停用', call(bot.id)], ['更多操作/删除', dialog(bot.name)]],
    },
    project && { what: 'code-review-projects', path: '/ai-applications/code-review/projects', text: project.name, actions: [['推送渠道', dialog(project.name)], ['编辑', dialog(project.name)], ['删除', dialog(project.name)]] },
    task && { what: 'code-review-tasks', path: '/ai-applications/code-review/tasks', text: task.title, actions: [['报告', dialog(task.title)]] },
    ...[['providers', provider], ['channels', channel], ['channel-accounts', account], ['proxies', proxy]].map(([what, r]) => r && { what, path: `/ai-gateway/${what}`, text: r.name, actions: [['编辑', dialog(r.name)], ['删除', dialog(r.name)]] }),
    token && {
      what: 'tokens',
      path: '/ai-gateway/tokens',
      text: token.name,
      actions: [['删除', dialog(token.name)], ['更多操作/编辑', dialog(token.name)], ['更多操作/重置密钥', dialog(token.name)], ['更多操作/导入到 CC Switch', dialog(token.name)], ['更多操作/复制连接信息', call(token.id)]],
    },
    user && { what: 'users', path: '/settings/users', text: user.realName, search: user.search, actions: [['编辑', dialog(user.realName)], ['重置密码', dialog(user.realName)], ['删除', dialog(user.realName)]] },
    role && { what: 'roles', path: '/settings/roles', text: role.name, search: role.search, actions: [['编辑', dialog(role.name)], ['删除', dialog(role.name)]] },
  ]
  return pages.filter(Boolean)
}

/**
 * Opens one of `phonePages`, checks its first card, keeps a screenshot (`<prefix><what>.png`) and taps
 * each action. A row's `search` ([placeholder, text]) brings it first on a list that is not newest first.
 */
export async function walkPhonePage(page, base, { what, path, text, search, actions }, prefix) {
  await page.goto(base + '#' + path)
  if (search) await page.getByPlaceholder(search[0], { exact: true }).fill(search[1]).then(() => page.keyboard.press('Enter'))
  const card = await expectRowCard(page, text, what)
  await screenshot(page, prefix + what)
  for (const [action, opens] of actions) await tapAction(page, { card, action, opens, what, back: base + '#' + path, text })
}
