import { expect, expectEqual, screenshot, settled, until } from '../lib.mjs'

async function openLogin(page, base) {
  await page.goto(base + '#/login')
  await page.getByTestId('login-page').waitFor()
  await page.locator('[data-testid="captcha-image"] img').waitFor()
}

export default [
  {
    name: 'login-renders-language-theme-survive-reload',
    async run({ page, base, mock }) {
      await openLogin(page, base)
      expectEqual(await page.title(), '登录 | Dorvex', 'document title')
      expectEqual(await page.getByTestId('login-title').textContent(), '欢迎回来', 'Chinese title')
      expect(mock.calls.some((c) => c.route === 'public-key'), 'public key requested')
      expect(mock.calls.some((c) => c.route === 'captcha'), 'captcha requested')
      await page.getByTestId('captcha-input').fill('ab7k')
      expectEqual(await page.getByTestId('captcha-input').inputValue(), 'AB7K', 'captcha upper-cased')
      // Tab goes from the user name to the password, past the link that does nothing
      await page.locator('#login-username').focus()
      await page.keyboard.press('Tab')
      expectEqual(await page.evaluate(() => document.activeElement?.id), 'login-password', 'password after the user name')
      await screenshot(page, 'login-light-zh')

      await page.getByTestId('language-menu').click()
      await page.locator('[data-locale="en-US"]').click()
      await until(async () => (await page.getByTestId('login-title').textContent()) === 'Welcome back', 'switched to English')
      expectEqual(await page.evaluate(() => document.documentElement.lang), 'en-US', 'html lang')
      await page.getByTestId('theme-toggle').click()
      await until(() => page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark class applied')

      await page.reload()
      await page.getByTestId('login-page').waitFor()
      await until(async () => (await page.getByTestId('login-title').textContent()) === 'Welcome back', 'English kept after reload')
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark kept after reload')
      expectEqual(await page.evaluate(() => localStorage.getItem('mirmir-locale')), '{"currentLocale":"en-US"}', 'stored locale')
      expectEqual(await page.evaluate(() => localStorage.getItem('theme-mode')), 'dark', 'stored theme mode')
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await screenshot(page, 'login-dark-en')

      await page.getByTestId('tab-token').click()
      await until(async () => (await page.getByTestId('login-title').textContent()) === 'View API key usage', 'API-key mode title')
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await screenshot(page, 'login-dark-en-token')
    },
  },
  {
    name: 'guarded-route-sign-in-redirect-and-shell',
    async run({ page, base, context }) {
      await page.goto(base + '#/settings/users')
      await page.getByTestId('login-page').waitFor()
      const url = new URL(page.url())
      expectEqual(decodeURIComponent(url.hash), '#/login?redirect=/settings/users', 'redirect query')
      await page.locator('[data-testid="captcha-image"] img').waitFor()

      // wrong password first: message shown, new captcha fetched, captcha field emptied
      await page.locator('#login-username').fill('admin')
      await page.locator('#login-password').fill('wrong')
      await page.getByTestId('captcha-input').fill('ab7k')
      await page.getByTestId('login-submit').click()
      await until(async () => (await page.getByTestId('login-error').textContent())?.includes('invalid username or password'), 'wrong password message')
      await until(async () => (await page.getByTestId('captcha-input').inputValue()) === '', 'captcha cleared')
      await page.locator('[data-testid="captcha-image"] img').waitFor()

      await page.locator('#login-password').fill('secret123')
      await page.getByTestId('captcha-input').fill('ab7k')
      await page.getByRole('checkbox').click()
      await page.getByTestId('login-submit').click()
      await until(() => page.url().includes('#/settings/users'), 'landed on redirect target')
      await page.getByTestId('sidebar').waitFor()
      await until(async () => (await page.locator('[data-menu-path="/settings/users"]').count()) > 0, 'menu rendered')
      const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('dorvex_')).sort())
      expectEqual(stored, ['dorvex_loginType', 'dorvex_refreshToken', 'dorvex_token', 'dorvex_userInfo'], 'session keys')
      expectEqual(await page.evaluate(() => localStorage.getItem('rememberedUsername')), 'admin', 'remembered user name')
      expect(!(await page.evaluate(() => Object.values(localStorage).some((v) => v.includes('secret123')))), 'password never stored')

      // an external menu entry opens a new tab and leaves the route alone
      const before = page.url()
      const popup = context.waitForEvent('page', { timeout: 3000 }).catch(() => null)
      await page.locator('[data-menu-path="https://example.com/docs"]').click()
      expect(await popup, 'external link opened a new tab')
      expectEqual(page.url(), before, 'route unchanged')

      await page.goto(base + '#/dashboard')
      await page.getByTestId('tab-bar').waitFor()
      await until(async () => (await page.title()) === '仪表盘 | Dorvex', 'dashboard title')
      await until(async () => (await page.locator('[data-menu-path="/dashboard"].bg-primary\\/10').count()) === 1, 'dashboard entry active')
      await page.mouse.move(900, 600)
      await settled(page)
      await screenshot(page, 'shell-dashboard-light')

      // the signed-in visitor of the sign-in page goes on to the dashboard
      await page.goto(base + '#/login')
      await until(() => page.url().endsWith('#/dashboard'), 'login page skipped when signed in')
    },
  },
  {
    name: 'api-key-session-confined-to-usage-page',
    async run({ page, base }) {
      await page.goto(base + '#/login?redirect=/settings/users')
      await page.getByTestId('tab-token').click()
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await page.locator('#login-key').fill('  sk-mock  ')
      await page.getByTestId('captcha-input').fill('AB7K')
      await page.getByTestId('login-submit').click()
      await until(() => page.url().endsWith('#/api-token/usage'), 'usage page opened')
      for (const p of ['#/dashboard', '#/404', '#/login', '#/settings/menus']) {
        await page.goto(base + p)
        await until(() => page.url().endsWith('#/api-token/usage'), `${p} leads to the usage page`)
      }
    },
  },
]
