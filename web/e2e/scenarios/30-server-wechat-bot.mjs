import { expect, expectEqual, screenshot, until } from '../lib.mjs'
import { decodeCanvas } from '../qr.mjs'
import { iLinkControl } from '../fake-ilink.mjs'
import { adminPassword, signIn, watchApi } from '../server-session.mjs'

// Against a real server whose iLink platform is web/e2e/fake-ilink.mjs (scripts/e2e-server.sh
// starts it before the server and names it in DORVEX_E2E_ILINK_URL): bind a bot by QR, receive a
// text from a WeChat user, answer it from the console, then webhook, disable and delete.

const statusPolls = async (ilink, qrcode) => (await ilink.state()).requests.filter((r) => r.endpoint === 'get_qrcode_status' && r.query.qrcode === qrcode)

function expectSpaced(polls, what) {
  const gaps = polls.slice(1).map((p, i) => p.at - polls[i].at)
  expect(gaps.length >= 1 && gaps.every((g) => g >= 790), `${what}: status polls at least 800 ms apart: ${gaps.join(', ')}`)
}

async function drawnCode(ilink, page) {
  const qr = page.getByTestId('bind-qr')
  await qr.waitFor()
  let expected = ''
  await until(async () => {
    expected = (await ilink.state()).qr?.img ?? ''
    return expected && (await decodeCanvas(qr)) === expected
  }, 'the drawn QR decodes to the platform\'s "qrcode_img_content"')
  return (await ilink.state()).qr.qrcode
}

export default [
  {
    name: 'server-wechat-bot',
    target: 'server',
    async run({ page, base }) {
      if (!process.env.DORVEX_E2E_ILINK_URL) return console.log('     (skipped: DORVEX_E2E_ILINK_URL names no fake iLink platform)')
      const ilink = iLinkControl(process.env.DORVEX_E2E_ILINK_URL)
      const api = watchApi(page)
      await signIn(page, base, 'admin', adminPassword, { redirect: '/ai-applications/wechat-bot' })
      await page.getByText('暂无微信 Bot').waitFor()

      // A binding left before it is scanned: the status polls stop with the dialog.
      await page.getByTestId('bot-bind').click()
      const first = await drawnCode(ilink, page)
      await until(async () => (await statusPolls(ilink, first)).length >= 2, 'status polls of the first code')
      await page.keyboard.press('Escape')
      await until(async () => (await page.getByTestId('bind-dialog').count()) === 0, 'bind dialog closed')
      const left = (await statusPolls(ilink, first)).length
      await page.waitForTimeout(1800)
      const afterClose = await statusPolls(ilink, first)
      expectEqual(afterClose.length, left, 'status polls after the dialog closed')
      expectSpaced(afterClose, 'first code')

      // The binding that goes through: wait → scaned → confirmed.
      await page.getByTestId('bot-bind').click()
      const code = await drawnCode(ilink, page)
      expect(code !== first, 'a new login code for the new binding')
      await screenshot(page, 'server-wechat-bot-bind')
      await ilink.setQrStatus('scaned')
      await page.getByTestId('bind-status').getByText('已扫码，请在手机上确认登录').waitFor({ timeout: 5000 })
      await ilink.setQrStatus('confirmed')
      await until(async () => (await page.getByTestId('bind-dialog').count()) === 0, 'dialog closed after the confirmation')
      const done = (await statusPolls(ilink, code)).length
      await page.waitForTimeout(1800)
      const polls = await statusPolls(ilink, code)
      expectEqual(polls.length, done, 'status polls after the confirmation')
      expectSpaced(polls, 'confirmed code')
      const row = page.getByTestId('bot-row').first()
      await row.getByTestId('bot-status').getByText('在线').waitFor({ timeout: 15000 })
      expectEqual(await page.getByTestId('bot-online').textContent(), '1', 'online count')
      const { botToken } = await ilink.state()
      expect((await ilink.state()).requests.some((r) => r.endpoint === 'getupdates' && r.token === botToken), 'the bot polls with its token')

      // A text from a WeChat user shows in the console; the reply typed with Enter reaches the platform.
      const user = 'wx-e2e-user@im.wechat'
      const { contextToken } = await ilink.deliver(user, '你好 <b>Bot</b>，在吗？')
      await page.getByTestId('bot-console-open').click()
      const con = page.getByTestId('bot-console')
      await con.getByTestId('bot-contact').getByText(user).waitFor({ timeout: 10000 })
      await con.getByTestId('bot-message').getByText('你好 <b>Bot</b>，在吗？').waitFor({ timeout: 10000 })
      expectEqual(await con.locator('b').count(), 0, 'user text rendered as text')
      const input = con.getByTestId('bot-input')
      await until(() => input.isEnabled(), 'input enabled for an online bot and a fresh contact', 10000)
      await input.fill('在的，')
      await input.press('Shift+Enter')
      await input.pressSequentially('请讲。')
      await input.press('Enter')
      let sent = null
      await until(async () => {
        sent = (await ilink.state()).requests.find((r) => r.endpoint === 'sendmessage')
        return !!sent
      }, 'sendmessage reached the platform', 10000)
      expectEqual(sent.token, botToken, 'sent with the bot token')
      expectEqual(sent.body.msg.to_user_id, user, 'sent to the user')
      expectEqual(sent.body.msg.item_list?.[0]?.text_item?.text, '在的，\n请讲。', 'sent text')
      expectEqual(sent.body.msg.context_token, contextToken, 'sent with the user\'s context token')
      await con.getByTestId('bot-message').getByText('请讲。').waitFor()
      expectEqual(await input.inputValue(), '', 'input cleared after sending')
      await screenshot(page, 'server-wechat-bot-console')
      await page.keyboard.press('Escape')

      // Webhook: the secret once, then the note that it is hidden.
      await page.getByTestId('bot-webhook').click()
      const secret = (await page.getByTestId('webhook-secret').textContent()).trim()
      expect(secret.length >= 16, 'a webhook secret: ' + secret)
      expect(/\/apps\/wechat-bot\/webhook\/[A-Za-z0-9_-]{32}$/.test(await page.getByTestId('webhook-url').textContent()), 'webhook URL with its key')
      await screenshot(page, 'server-wechat-bot-webhook')
      await page.keyboard.press('Escape')
      await page.getByTestId('bot-webhook').click()
      await page.getByTestId('webhook-secret-hidden').waitFor()
      expectEqual(await page.getByTestId('webhook-secret').count(), 0, 'secret not shown twice')
      expect(!(await page.evaluate((s) => [localStorage, sessionStorage].some((st) => Object.values(st).some((v) => String(v).includes(s))), secret)), 'secret not kept in browser storage')
      await page.keyboard.press('Escape')

      // Disable, then delete after the confirmation.
      await page.getByTestId('bot-more').click()
      await page.getByRole('menuitem', { name: '停用' }).click()
      await row.getByTestId('bot-status').getByText('已停用').waitFor()
      await page.getByTestId('bot-more').click()
      await page.getByRole('menuitem', { name: '删除' }).click()
      await page.getByRole('alertdialog').getByText('删除该 Bot 的联系人和消息记录').waitFor()
      await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
      await page.getByText('暂无微信 Bot').waitFor()
      expectEqual(api.unexpected(), [], 'administration API refusals')
    },
  },
]
