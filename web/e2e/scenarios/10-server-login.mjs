import { expect, expectEqual, screenshot, until } from '../lib.mjs'

// Run with a base URL: node e2e/run.mjs http://127.0.0.1:8888/
export default [
  {
    name: 'server-login-page-challenge-and-wrong-captcha',
    target: 'server',
    async run({ page, base }) {
      const calls = []
      page.on('request', (r) => {
        const u = new URL(r.url())
        if (u.pathname.startsWith('/v1/')) calls.push(`${r.method()} ${u.pathname}`)
      })
      await page.goto(base + '#/settings/users')
      await page.getByTestId('login-page').waitFor()
      const img = page.locator('[data-testid="captcha-image"] img')
      await img.waitFor()
      expect((await img.getAttribute('src')).startsWith('data:image/png;base64,'), 'captcha is a PNG data URI')
      expect(calls.includes('POST /v1/public-key') && calls.includes('GET /v1/captcha'), 'challenge loaded: ' + calls.join(', '))
      await screenshot(page, 'server-login')

      const before = await img.getAttribute('src')
      await page.locator('#login-username').fill('admin')
      await page.locator('#login-password').fill('not-the-password')
      await page.getByTestId('captcha-input').fill('zzzz')
      await page.getByTestId('login-submit').click()
      await until(async () => (await page.getByTestId('login-error').textContent())?.trim() === '验证码错误', 'wrong captcha message')
      await until(async () => (await img.getAttribute('src').catch(() => before)) !== before, 'fresh captcha after failure')
      expectEqual(await page.getByTestId('captcha-input').inputValue(), '', 'captcha field emptied')
      expect(calls.filter((c) => c === 'POST /v1/public-key').length >= 2, 'a new one-time key after the failure')
    },
  },
]
