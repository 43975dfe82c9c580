import { expect, expectEqual, screenshot, settled, until } from '../lib.mjs'

async function signIn(page, base, path, extra = {}) {
  await page.goto(base + '#/login')
  await page.getByTestId('login-page').waitFor()
  await page.evaluate(() => {
    localStorage.setItem('dorvex_token', 'mock-access')
    localStorage.setItem('dorvex_refreshToken', 'mock-refresh')
    localStorage.setItem('dorvex_userInfo', JSON.stringify({ id: '1', username: 'admin', nickName: 'Administrator', email: 'admin@example.com', name: 'admin' }))
    localStorage.setItem('dorvex_loginType', 'account')
  })
  await page.evaluate((x) => {
    for (const [k, v] of Object.entries(x.extra)) localStorage.setItem(k, v)
    history.replaceState(null, '', x.hash)
  }, { hash: '#' + path, extra })
  await page.reload()
}

export default [
  {
    name: 'settings-pages-render-and-edit',
    async run({ page, base, mock }) {
      await signIn(page, base, '/settings/users')
      await page.getByText('王丽').waitFor()
      await screenshot(page, 'settings-users')

      // the user-management password rule refuses six letters
      await page.getByTestId('user-create').click()
      const dialog = page.getByRole('dialog')
      await dialog.waitFor()
      await dialog.locator('input').nth(0).fill('carol')
      await dialog.locator('input').nth(1).fill('abcdef')
      await dialog.getByRole('button', { name: '保存' }).click()
      await dialog.getByText('登录密码必须包含字母、数字、特殊字符中的至少两种').waitFor()
      await screenshot(page, 'settings-user-editor')
      await dialog.locator('input').nth(1).fill('abc123')
      await dialog.getByRole('button', { name: '保存' }).click()
      await until(async () => mock.calls.some((c) => c.route === 'sys/user/assign-set' && c.body.username === 'carol' && c.body.password === 'abc123'), 'assign-set sent')
      await until(async () => (await page.getByRole('dialog').count()) === 0, 'editor closed')

      // role editor: ticking a child ticks its parent; unticking the parent clears the children
      await page.goto(base + '#/settings/roles')
      await page.getByText('网关日常运维').waitFor()
      await page.getByTestId('role-create').click()
      const tree = page.getByTestId('role-tree')
      await tree.waitFor()
      const box = (title) => tree.locator('label', { hasText: title }).getByRole('checkbox')
      await box('LLM 供应商').click()
      expectEqual(await box('AI 网关').getAttribute('data-state'), 'checked', 'ancestor checked')
      expectEqual(await box('数据概览').getAttribute('data-state'), 'unchecked', 'sibling untouched')
      await screenshot(page, 'settings-role-editor')
      await box('AI 网关').click()
      expectEqual(await box('LLM 供应商').getAttribute('data-state'), 'unchecked', 'descendant cleared')
      await page.keyboard.press('Escape')

      await page.goto(base + '#/settings/menus')
      await page.getByTestId('menu-tree').getByText('系统设置').click()
      await page.getByTestId('menu-detail').waitFor()
      await screenshot(page, 'settings-menus')
      await page.getByTestId('menu-detail').getByRole('button', { name: '编辑' }).click()
      await page.getByRole('dialog').getByRole('button', { name: '选择图标' }).click()
      await page.getByPlaceholder('搜索图标名称或标识').fill('数据库')
      await page.getByTitle('数据库 · lucide:database').click()
      await page.getByRole('dialog').getByRole('button', { name: '保存' }).click()
      await until(async () => mock.calls.some((c) => c.route === 'sys/resource/update' && c.body.icon === 'lucide:database' && c.body.id === '10010'), 'menu update sent')

      await page.goto(base + '#/settings/account')
      await page.getByText('基本资料').waitFor()
      await page.getByRole('tab', { name: '修改密码' }).click()
      await screenshot(page, 'settings-account')

      await page.goto(base + '#/settings/messages')
      await page.getByText('渠道额度即将用尽').first().waitFor()
      await page.evaluate(() => localStorage.setItem('theme-mode', 'dark'))
      await page.reload()
      await page.getByText('渠道额度即将用尽').first().waitFor()
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark mode from storage')
      await screenshot(page, 'settings-messages-dark')
      expect(!mock.calls.some((c) => c.route.includes('message')), 'messages page calls no server route')

      // a server menu entry without a page of its own opens the placeholder page
      await page.goto(base + '#/tools/custom')
      await page.getByText('views/tools/CustomTool').waitFor()
      await until(async () => (await page.title()) === '自定义工具 | Dorvex', 'placeholder title: ' + (await page.title()))
    },
  },
  {
    name: 'layout-modes-and-stored-sidebar-width',
    async run({ page, base }) {
      await signIn(page, base, '/settings/users', { 'sidebar-width': '260', 'layout-mode': 'sidebar' })
      const sidebar = page.getByTestId('sidebar')
      await sidebar.waitFor()
      expectEqual(Math.round((await sidebar.boundingBox()).width), 232, 'stored 260 opens at 232')
      for (const mode of ['top-nav', 'mixed', 'double-sidebar', 'mixed-double']) {
        await page.evaluate((m) => localStorage.setItem('layout-mode', m), mode)
        await page.reload()
        await page.getByTestId('app-header').waitFor()
        await page.getByText('王丽').waitFor()
        if (mode !== 'double-sidebar') await page.getByTestId('top-nav').waitFor()
        if (mode.includes('double')) await page.getByTestId('icon-rail').waitFor()
        await screenshot(page, `layout-${mode}`)
      }
      await page.evaluate(() => localStorage.setItem('sidebar-width', '100'))
      await page.evaluate(() => localStorage.setItem('layout-mode', 'sidebar'))
      await page.reload()
      await sidebar.waitFor()
      expectEqual(Math.round((await sidebar.boundingBox()).width), 184, 'stored 100 opens at 184')

      // theme settings: a palette and a layout stick; reset keeps the theme and layout modes
      await page.getByTestId('open-theme-settings').click()
      const panel = page.getByTestId('theme-settings')
      await panel.waitFor()
      await panel.locator('[data-color="violet"]').click()
      await panel.locator('[data-mode="dark"]').click()
      await until(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark applied')
      await settled(page)
      await screenshot(page, 'theme-settings-dark-violet')
      expectEqual(await page.evaluate(() => localStorage.getItem('theme-color')), 'violet', 'stored colour')
      await panel.getByRole('button', { name: '恢复默认' }).click()
      expectEqual(await page.evaluate(() => [localStorage.getItem('theme-color'), localStorage.getItem('theme-mode'), localStorage.getItem('layout-variant')]), ['blue', 'dark', 'fixed'], 'reset')
      await page.keyboard.press('Escape')

      await page.keyboard.press('Control+k')
      await page.getByPlaceholder('输入菜单名称或路径').fill('角色')
      await page.getByRole('dialog').locator('button', { hasText: '角色' }).first().waitFor()
      await settled(page)
      await screenshot(page, 'menu-search')
      await page.keyboard.press('Enter')
      await until(() => page.url().endsWith('#/settings/roles'), 'search result opened')
    },
  },
]
