import { expect, expectEqual, screenshot, until } from '../lib.mjs'
import { FakeAgent } from '../fake-agent.mjs'
import { iLinkControl } from '../fake-ilink.mjs'
import { adminPassword, signIn, watchApi } from '../server-session.mjs'

// Against a real server with the fake iLink platform (scripts/e2e-server.sh): a conversation of
// the agent console handed over to a WeChat contact of a bound bot. The contact's text becomes a
// turn, the agent's answer goes back to the contact through the bot, and stopping the takeover
// gives the conversation back to the web client.
// Runs after the WeChat bot scenario, which expects no bot at its start and reads the first
// "sendmessage" of the platform; this one removes its bot again at the end.

const sendsWith = async (ilink, token) => (await ilink.state()).requests.filter((r) => r.endpoint === 'sendmessage' && r.token === token)

async function pick(page, field, name) {
  await page.getByTestId(field).getByRole('combobox').click()
  await page.getByRole('option', { name }).click()
}

export default [
  {
    name: 'server-remote-agent-takeover',
    target: 'server',
    async run({ page, base }) {
      if (!process.env.DORVEX_E2E_ILINK_URL) return console.log('     (skipped: DORVEX_E2E_ILINK_URL names no fake iLink platform)')
      const ilink = iLinkControl(process.env.DORVEX_E2E_ILINK_URL)
      const api = watchApi(page)
      let agent = null
      try {
        await signIn(page, base, 'admin', adminPassword, { redirect: '/ai-applications/wechat-bot' })
        await page.getByText('暂无微信 Bot').waitFor()

        // A bound, online bot, and a contact that has written to it.
        const before = (await ilink.state()).qr?.qrcode
        await page.getByTestId('bot-bind').click()
        await page.getByTestId('bind-qr').waitFor()
        await until(async () => {
          const qr = (await ilink.state()).qr
          return qr && qr.qrcode !== before
        }, 'a login code for this binding')
        await ilink.setQrStatus('confirmed')
        await until(async () => (await page.getByTestId('bind-dialog').count()) === 0, 'bind dialog closed after the confirmation')
        const botRow = page.getByTestId('bot-row').first()
        await botRow.getByTestId('bot-status').getByText('在线').waitFor({ timeout: 15000 })
        const botName = (await botRow.locator('.font-medium').first().textContent()).trim()
        const { botToken } = await ilink.state()
        const user = `wx-takeover-${Date.now().toString(36)}@im.wechat`
        await ilink.deliver(user, '你好，我想让 Agent 帮忙')
        await page.getByTestId('bot-console-open').click()
        await page.getByTestId('bot-console').getByTestId('bot-contact').getByText(user).waitFor({ timeout: 10000 })
        await page.keyboard.press('Escape')

        // An online agent with a conversation in web mode.
        await page.goto(base + '#/ai-applications/remote-agent/agents')
        const key = `e2e-takeover-${Date.now().toString(36)}`
        await page.getByTestId('agent-create').click()
        const ed = page.getByTestId('agent-editor')
        await ed.getByLabel('Agent Key').fill(key)
        await ed.getByPlaceholder('例如 构建机 01').fill('接管 Agent')
        await page.getByTestId('editor-submit').click()
        await page.getByTestId('agent-credential').waitFor()
        agent = new FakeAgent(await page.getByTestId('agent-yaml').textContent())
        await page.getByTestId('credential-done').click()
        await agent.register()
        agent.keepAlive()
        const row = page.locator('[data-testid="agent-row"]', { hasText: key })
        await row.getByText('在线').waitFor({ timeout: 10000 })
        await row.getByTestId('agent-open-console').click()
        await page.getByTestId('console-agent-status').getByText('在线').waitFor()
        await page.getByTestId('conversation-create').click()
        await page.getByTestId('conversation-submit').click()
        await page.getByTestId('conversation-heading').getByText('新会话').waitFor()
        const mode = page.getByTestId('control-mode')
        const composer = page.getByTestId('composer')
        await mode.getByText('Web 控制').waitFor()

        // Start the takeover through the dialog, with that bot and that contact.
        await page.getByTestId('takeover-start').click()
        await page.getByTestId('takeover-contact').waitFor({ timeout: 10000 })
        await pick(page, 'takeover-bot', `${botName} · 在线`)
        await pick(page, 'takeover-contact', user)
        await page.getByTestId('takeover-submit').click()
        await until(async () => (await page.getByTestId('takeover-dialog').count()) === 0, 'takeover dialog closed')
        await mode.getByText('微信接管中').waitFor()
        expectEqual((await page.getByTestId('takeover-contact-shown').textContent()).trim(), user, 'contact shown')
        expect(await composer.isDisabled(), 'composer disabled under WeChat control')
        const sentBefore = (await sendsWith(ilink, botToken)).length

        // The contact writes; the text is a turn of the conversation, which the agent answers.
        const { contextToken } = await ilink.deliver(user, '请检查一下部署日志')
        const cmd = await agent.take()
        expect(cmd.prompt.includes('请检查一下部署日志'), 'prompt carries the contact\'s text')
        await page.getByTestId('user-message').getByText('请检查一下部署日志').waitFor({ timeout: 10000 })
        expect((await page.getByTestId('user-message').last().textContent()).includes('微信 · '), 'turn marked as from WeChat')
        await agent.chunks(cmd, '正在查看日志…')
        const reply = '部署日志正常，没有发现错误。'
        await agent.result(cmd, { success: true, content: reply })
        // the reply is sent before the agent's result is answered
        const sends = (await sendsWith(ilink, botToken)).slice(sentBefore)
        expectEqual(sends.length, 1, 'one sendmessage for the finished turn')
        const msg = sends[0].body.msg ?? {}
        expectEqual([msg.to_user_id, msg.item_list?.[0]?.text_item?.text, msg.context_token], [user, reply, contextToken], 'reply sent to the contact')
        await page.getByTestId('assistant-content').last().getByText(reply).waitFor({ timeout: 10000 })
        await page.getByTestId('message-status').last().getByText('已完成').waitFor()
        expect(await composer.isDisabled(), 'composer still disabled after the turn')
        await screenshot(page, 'server-remote-agent-takeover')

        // Stop from the console: web mode again, and the contact's text no longer drives the conversation.
        await page.getByTestId('takeover-stop').click()
        await mode.getByText('Web 控制').waitFor()
        await until(() => composer.isEnabled(), 'composer enabled again')
        await ilink.deliver(user, '还在吗？')
        expectEqual(await agent.next(3), null, 'no turn from the contact after the stop')
        expectEqual((await sendsWith(ilink, botToken)).length, sentBefore + 1, 'nothing more sent to the contact')
        await page.reload()
        await page.getByTestId('assistant-content').last().getByText(reply).waitFor()
        expectEqual(await page.getByTestId('control-mode').textContent(), 'Web 控制', 'web mode kept by the server')
        expectEqual(await page.getByText('还在吗？').count(), 0, 'later text not in the conversation')
        expectEqual(api.unexpected(), [], 'administration API refusals')
      } finally {
        await agent?.stop()
      }

      // Leave no bot behind.
      await page.goto(base + '#/ai-applications/wechat-bot')
      await page.getByTestId('bot-more').click()
      await page.getByRole('menuitem', { name: '删除' }).click()
      await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
      await page.getByText('暂无微信 Bot').waitFor()
    },
  },
]
