import { expect, expectEqual, pageTime, screenshot, signIn, until } from '../lib.mjs'
import { decodeCanvas } from '../qr.mjs'

export default [
  {
    name: 'wechat-bot-bind-console-webhook',
    async run({ page, base, mock }) {
      const db = mock.wechatBot
      const time = await pageTime(page)
      await signIn(page, base, '/ai-applications/wechat-bot')
      await page.getByText('暂无微信 Bot').waitFor()

      // binding: the QR content is drawn in the browser; polls come 800 ms after each answer
      await page.getByTestId('bot-bind').click()
      const qr = page.getByTestId('bind-qr')
      await qr.waitFor()
      await until(async () => (await decodeCanvas(qr)) === db.qr, 'rendered QR decodes to the platform content')
      await screenshot(page, 'wechat-bot-bind')
      await page.locator('[data-testid="bot-row"]', { hasText: '客服 Bot' }).getByTestId('bot-status').getByText('在线').waitFor({ timeout: 10000 })
      await until(async () => (await page.getByTestId('bind-dialog').count()) === 0, 'dialog closed after the confirmation')
      const asks = (await time.asked()).filter((a) => a.url.includes('/bind/status/')).map((a) => a.at)
      const gaps = asks.slice(1).map((t, i) => t - asks[i])
      expect(gaps.length >= 2 && gaps.every((g) => g >= 800), 'polls at least 800 ms apart: ' + gaps.join(', '))
      expectEqual((await time.quiet(1800)).map((a) => a.url).filter((u) => u.includes('/bind/status/')), [], 'no poll after the dialog closed')
      expectEqual(await page.getByTestId('bot-online').textContent(), '1', 'online count')

      // console: inbound text shown as text; Enter sends, Shift+Enter is a new line
      await page.getByTestId('bot-console-open').click()
      const con = page.getByTestId('bot-console')
      await con.getByTestId('bot-message').first().waitFor()
      expect((await con.getByTestId('bot-message').first().textContent()).includes('<img src=x onerror=alert(1)>'), 'user text shown literally')
      expectEqual(await con.locator('img').count(), 0, 'no image from user text')
      const input = con.getByTestId('bot-input')
      await input.fill('第一行')
      await input.press('Shift+Enter')
      await input.pressSequentially('第二行')
      expectEqual(db.sent.length, 0, 'Shift+Enter does not send')
      await input.press('Enter')
      await until(() => db.sent.length === 1, 'sent with Enter')
      expectEqual(db.sent[0], { botId: '880000000000000001', userId: 'wx-user-1', content: '第一行\n第二行' }, 'send body')
      await con.getByText('第二行').waitFor()
      await screenshot(page, 'wechat-bot-console')
      await page.keyboard.press('Escape')

      // webhook: the secret once, then the hidden note
      await page.getByTestId('bot-webhook').click()
      await page.getByTestId('webhook-secret').getByText('sec-880000000000000001').waitFor()
      await page.getByTestId('webhook-dialog').getByText('Base64(HMAC-SHA256(secret, timestamp + "\\n" + secret))').waitFor()
      await screenshot(page, 'wechat-bot-webhook')
      await page.keyboard.press('Escape')
      await page.getByTestId('bot-webhook').click()
      await page.getByTestId('webhook-secret-hidden').waitFor()
      expect(!(await page.evaluate(() => [localStorage, sessionStorage].some((s) => Object.values(s).some((v) => String(v).includes('sec-880'))))), 'secret not stored')
      await page.keyboard.press('Escape')

      // disable, then delete after the confirmation
      await page.getByTestId('bot-more').click()
      await page.getByRole('menuitem', { name: '停用' }).click()
      await page.getByTestId('bot-status').getByText('已停用').waitFor()
      await page.getByTestId('bot-more').click()
      await page.getByRole('menuitem', { name: '删除' }).click()
      await page.getByRole('alertdialog').getByText('删除该 Bot 的联系人和消息记录').waitFor()
      await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
      await page.getByText('暂无微信 Bot').waitFor()
    },
  },
]
