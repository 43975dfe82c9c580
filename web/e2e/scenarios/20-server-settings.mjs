import { expect, expectEqual, screenshot, settled, until } from '../lib.mjs'
import { adminPassword, menuPaths, signIn, signOut, watchApi } from '../server-session.mjs'

// The administrator builds a role and a user through the settings pages; the
// second scenario signs in as that user. A tag keeps reruns against the same
// server apart.
const tag = Date.now().toString(36).slice(-5)
const role = { name: `观察员${tag}`, alias: `viewer${tag}` }
const member = { username: `viewer_${tag}`, password: 'Viewer-2468', realName: `测试观察员${tag}` }
// What the role grants: the dashboard, the own account and the messages; the
// settings group comes along as their ancestor.
const granted = ['/dashboard', '/settings', '/settings/account', '/settings/messages']
let created = false

async function settle(page) {
  await page.mouse.move(1400, 880)
  await settled(page)
}

async function menuOf(page, action) {
  const answer = page.waitForResponse((r) => r.url().endsWith('/v1/sys/resource/list-menu'), { timeout: 10000 })
  await action()
  const body = await (await answer).json()
  expectEqual(body.code, '1', 'list-menu code')
  return body.data.menus
}

async function toast(page, text) {
  await page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor({ timeout: 5000 })
}

export default [
  {
    name: 'server-admin-creates-role-and-user',
    target: 'server',
    async run({ page, base }) {
      const api = watchApi(page)
      const menus = await menuOf(page, () => signIn(page, base, 'admin', adminPassword))
      await until(() => page.url().endsWith('#/dashboard'), 'landed on the dashboard: ' + page.url())
      await until(async () => (await page.title()) === '仪表盘 | Dorvex', 'dashboard title')
      const seeded = menuPaths(menus)
      for (const p of ['/dashboard', '/ai-gateway', '/ai-gateway/logs', '/ai-applications', '/settings', '/settings/users', '/settings/roles', '/settings/menus']) {
        expect(seeded.includes(p), `administrator menu holds ${p}: ${seeded.join(' ')}`)
      }
      for (const p of ['/dashboard', '/ai-gateway', '/ai-applications', '/settings']) {
        await page.locator(`[data-testid="sidebar"] [data-menu-path="${p}"]`).waitFor()
      }
      await page.locator('h1', { hasText: 'admin' }).waitFor()
      await settle(page)
      await screenshot(page, 'server-dashboard')

      // Roles: the seed's administrator role is listed; a new one gets three menus.
      await page.locator('[data-testid="sidebar"] [data-menu-path="/settings"]').click()
      await page.locator('[data-testid="sidebar"] [data-menu-path="/settings/roles"]').click()
      await until(() => page.url().endsWith('#/settings/roles'), 'roles page opened')
      const roleRow = (text) => page.locator('tbody tr', { hasText: text })
      await roleRow('systemAdmin').waitFor()
      expect((await roleRow('systemAdmin').textContent()).includes('系统管理员'), 'seeded role name shown')
      await page.getByTestId('role-create').click()
      const roleDialog = page.getByRole('dialog')
      const tree = roleDialog.getByTestId('role-tree')
      await tree.locator('label', { hasText: '/settings/account' }).waitFor()
      const inputs = roleDialog.locator('input:not([type="number"])')
      await inputs.nth(0).fill(role.name)
      await inputs.nth(1).fill(role.alias)
      await roleDialog.locator('textarea').fill('只看仪表盘和自己的账户')
      const box = (path) => tree.locator('label', { has: page.locator('span.font-mono', { hasText: new RegExp(`^${path}$`) }) }).getByRole('checkbox')
      await box('/dashboard').click()
      await box('/settings/account').click()
      await box('/settings/messages').click()
      expectEqual(await box('/settings').getAttribute('data-state'), 'checked', 'ancestor ticked with its child')
      expectEqual(await box('/settings/users').getAttribute('data-state'), 'unchecked', 'sibling left alone')
      await screenshot(page, 'server-role-editor')
      await roleDialog.getByRole('button', { name: '保存' }).click()
      await toast(page, '角色已创建')
      await until(async () => (await page.getByRole('dialog').count()) === 0, 'role editor closed')
      await roleRow(role.alias).waitFor()
      await settle(page)
      await screenshot(page, 'server-roles')

      // The editor of the new role shows what the server stored.
      await roleRow(role.alias).getByRole('button', { name: '编辑' }).click()
      await tree.locator('label', { hasText: '/settings/account' }).waitFor()
      await until(async () => (await box('/settings/account').getAttribute('data-state')) === 'checked', 'stored menus ticked again')
      for (const p of granted) expectEqual(await box(p).getAttribute('data-state'), 'checked', `stored ${p}`)
      expectEqual(await box('/settings/users').getAttribute('data-state'), 'unchecked', 'users page not granted')
      await page.keyboard.press('Escape')
      await until(async () => (await page.getByRole('dialog').count()) === 0, 'role editor closed')

      // Users: the administrator is listed; a new user gets the new role.
      await page.locator('[data-testid="sidebar"] [data-menu-path="/settings/users"]').click()
      await until(() => page.url().endsWith('#/settings/users'), 'users page opened')
      const userRow = (text) => page.locator('tbody tr', { hasText: text })
      await userRow('admin').first().waitFor()
      await page.getByTestId('user-create').click()
      const userDialog = page.getByRole('dialog')
      await userDialog.locator('label', { hasText: role.alias }).waitFor()
      const field = (label) => userDialog.locator('form > div', { has: page.locator('label', { hasText: new RegExp(`^\\s*${label}`) }) }).locator('input')
      await field('登录账号').fill(member.username)
      await field('初始密码').fill(member.password)
      await field('姓名').fill(member.realName)
      await field('手机号').fill('13800138000')
      await field('邮箱').fill(`${member.username}@example.com`)
      await userDialog.locator('label', { hasText: role.alias }).getByRole('checkbox').click()
      await screenshot(page, 'server-user-editor')
      await userDialog.getByRole('button', { name: '保存' }).click()
      await toast(page, '用户已创建')
      await until(async () => (await page.getByRole('dialog').count()) === 0, 'user editor closed')
      await userRow(member.username).waitFor()
      const rowText = await userRow(member.username).textContent()
      expect(rowText.includes(member.realName) && rowText.includes('13800138000'), 'new row shows name and phone: ' + rowText)
      await settle(page)
      await screenshot(page, 'server-users')

      await userRow(member.username).getByRole('button', { name: '编辑' }).click()
      const roleBox = userDialog.locator('label', { hasText: role.alias }).getByRole('checkbox')
      await roleBox.waitFor()
      await until(async () => (await roleBox.getAttribute('data-state')) === 'checked', 'stored role ticked in the editor')
      expectEqual(await userDialog.locator('form input').nth(0).inputValue(), member.username, 'login name loaded')
      await page.keyboard.press('Escape')
      created = true

      await page.locator('[data-testid="sidebar"] [data-menu-path="/settings/menus"]').click()
      await page.getByTestId('menu-tree').getByText('系统设置').click()
      await page.getByTestId('menu-detail').getByText('/settings').first().waitFor()
      await settle(page)
      await screenshot(page, 'server-menus')

      await page.locator('[data-testid="sidebar"] [data-menu-path="/settings/account"]').click()
      await page.getByText('基本资料').waitFor()
      await settle(page)
      await screenshot(page, 'server-account-admin')

      await signOut(page)
      expectEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('dorvex_'))), [], 'session removed at sign-out')
      expectEqual(api.unexpected(), [], 'refused API calls')
    },
  },
  {
    name: 'server-role-member-sees-its-menus-and-keeps-preferences',
    target: 'server',
    async run({ page, base }) {
      expect(created, 'the user of the previous scenario exists')
      const api = watchApi(page)
      // the dashboard's gateway summary needs a gateway menu, which the role lacks
      api.expect('/v1/ai/gateway/summary')
      const menus = await menuOf(page, () => signIn(page, base, member.username, member.password))
      await until(() => page.url().endsWith('#/dashboard'), 'landed on the dashboard: ' + page.url())
      expectEqual(menuPaths(menus).sort(), [...granted].sort(), 'menus of the role')

      const sidebar = page.getByTestId('sidebar')
      await sidebar.locator('[data-menu-path="/settings"]').click()
      await sidebar.locator('[data-menu-path="/settings/account"]').waitFor()
      const shown = await sidebar.locator('[data-menu-path]').evaluateAll((els) => els.map((e) => e.getAttribute('data-menu-path')))
      expectEqual(shown.sort(), [...granted].sort(), 'menu entries shown')
      await settle(page)
      await screenshot(page, 'server-member-dashboard')

      await sidebar.locator('[data-menu-path="/settings/account"]').click()
      await page.getByText('基本资料').waitFor()
      await page.getByText(member.realName).first().waitFor()
      await settle(page)
      await screenshot(page, 'server-account-member')

      // The own profile: a new nickname reaches the sidebar footer; an emptied
      // phone is kept by the server and shows again after the reload.
      const field = (label) => page.locator('form > div', { has: page.locator('label', { hasText: new RegExp(`^\\s*${label}`) }) }).locator('input')
      await until(async () => (await field('手机号').inputValue()) === '13800138000', 'phone loaded')
      await field('昵称').fill(`小观${tag}`)
      await field('手机号').fill('')
      await page.getByRole('button', { name: '保存资料' }).click()
      await toast(page, '个人资料已更新')
      await until(async () => (await field('手机号').inputValue()) === '13800138000', 'emptied phone kept')
      await page.getByTestId('user-menu').getByText(`小观${tag}`).waitFor()

      // Language and theme from the header; both survive a reload.
      await page.getByTestId('language-menu').click()
      await page.locator('[data-locale="en-US"]').click()
      await until(async () => (await page.title()) === 'Account | Dorvex', 'English title: ' + (await page.title()))
      await page.getByTestId('theme-toggle').click()
      await until(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark applied')
      await sidebar.locator('[data-menu-path="/dashboard"]').click()
      await until(() => page.url().endsWith('#/dashboard'), 'back on the dashboard')
      await page.reload()
      await sidebar.waitFor()
      await until(async () => (await page.title()) === 'Dashboard | Dorvex', 'English kept after reload: ' + (await page.title()))
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark kept after reload')
      expectEqual(await page.evaluate(() => document.documentElement.lang), 'en-US', 'html lang')
      await sidebar.locator('[data-menu-path="/dashboard"]', { hasText: 'Dashboard' }).waitFor()
      await page.getByText('Welcome to the Dorvex console').waitFor()
      await settle(page)
      await screenshot(page, 'server-member-dashboard-dark-en')
      expectEqual(api.unexpected(), [], 'refused API calls')
    },
  },
]
