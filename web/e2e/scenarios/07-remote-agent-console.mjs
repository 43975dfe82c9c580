import { expect, expectEqual, screenshot, signIn, until } from '../lib.mjs'

const AGENT = '910000000000000001'
const lastCall = (mock, route) => [...mock.calls].reverse().find((c) => c.route === 'ai-applications/remote-agent/' + route)
const count = (mock, route) => mock.calls.filter((c) => c.route === 'ai-applications/remote-agent/' + route).length

export default [
  {
    name: 'remote-agent-console-mock',
    async run({ page, base, mock }) {
      const db = mock.remoteAgent
      const urls = []
      page.on('request', (r) => urls.push(r.url()))
      await signIn(page, base, '/ai-applications/remote-agent/agents')
      await page.locator('[data-testid="agent-row"]', { hasText: '构建机 01' }).getByTestId('agent-open-console').click()
      await page.getByTestId('agent-console').waitFor()
      await page.getByTestId('console-agent-name').getByText('构建机 01').waitFor()

      // a new conversation: the defaults, and the agent's ID kept digit for digit
      await page.getByTestId('conversation-create').click()
      await page.getByTestId('conversation-submit').click()
      await page.getByTestId('conversation-heading').getByText('新会话').waitFor()
      const created = lastCall(mock, 'conversation/create').body
      expectEqual([created.agentId, created.cliType, created.permissionMode, created.workingDirectory], [AGENT, 'CODEX', 'FULL_ACCESS', '.'], 'create body')

      // Shift+Enter is a new line, Enter sends
      const composer = page.getByTestId('composer')
      await composer.fill('列出')
      await composer.press('Shift+Enter')
      await composer.type('文件')
      await composer.press('Enter')
      await page.getByTestId('user-message').waitFor()
      expectEqual(lastCall(mock, 'conversation/message/send').body.content, '列出\n文件', 'sent text')
      const reply = db.messages.find((m) => m.role === 'ASSISTANT')

      // chunks show as they stream; hostile output stays inert
      await until(() => db.messageStreams.size === 1, 'message stream open')
      reply.status = 'STREAMING'
      db.chunks[reply.id] = [{ sequence: 1, content: '第一段输出 ' }]
      await page.getByTestId('assistant-content').getByText('第一段输出').waitFor()
      db.chunks[reply.id].push({ sequence: 2, content: '<img src=x onerror="window.__xss=1"> [x](javascript:window.__xss=1) ' })
      await page.getByTestId('assistant-content').getByText('[x]').waitFor()

      // a cut stream is opened again from the last chunk received
      for (const s of db.messageStreams) s.res.destroy()
      await until(() => [...db.messageStreams].some((s) => s.afterSequence === 2), 'reopened after chunk 2', 4000)
      db.chunks[reply.id].push({ sequence: 3, content: '[站点](https://example.com)' })
      const link = page.getByTestId('assistant-content').getByRole('link', { name: '站点' })
      await link.waitFor()
      expectEqual([await link.getAttribute('target'), await link.getAttribute('rel')], ['_blank', 'noopener noreferrer nofollow'], 'outside link opens apart')
      expect(!(await page.locator('[data-testid="assistant-content"] img').count()), 'no image element')
      expect(!(await page.locator('[data-testid="assistant-content"] a[href^="javascript"]').count()), 'no script link')
      await screenshot(page, 'remote-agent-console-mock')

      // pause, resume (followed anew from chunk 0), cancel
      await page.getByTestId('task-pause').click()
      await page.getByTestId('message-status').getByText('已暂停').waitFor()
      await page.getByTestId('task-resume').click()
      await until(() => [...db.messageStreams].some((s) => s.messageId === reply.id && s.afterSequence === 0), 'resumed turn followed from the start')
      // a refusal of the server is shown as it stands; the next try goes through
      db.refusals['conversation/task/cancel'] = '任务当前状态不能取消'
      await page.getByTestId('task-cancel').click()
      await page.getByText('任务当前状态不能取消').waitFor()
      await page.getByTestId('task-cancel').click()
      await page.getByTestId('message-error').getByText('任务已取消').waitFor()
      await until(() => db.messageStreams.size === 0, 'stream ended with the turn')
      expect((await page.evaluate(() => window.__xss)) === undefined, 'no script ran')

      // WeChat takeover: bots from the bot list, only the contacts that can be written to
      mock.wechatBot.bots.push({ id: '880000000000000009', name: '值班 Bot', botId: 'duty@im.bot', status: 'ONLINE', enabled: true, messageCount: 2 })
      mock.wechatBot.contacts['880000000000000009'] = [
        { id: '1', userId: 'wx-old', canSend: false },
        { id: '2', userId: 'wx-fresh', canSend: true },
      ]
      await page.getByTestId('takeover-start').click()
      const dlg = page.getByTestId('takeover-dialog')
      await dlg.getByText('值班 Bot').waitFor()
      await dlg.getByTestId('takeover-contact').getByRole('combobox').click()
      const options = await page.getByRole('option').allTextContents()
      expectEqual(options.map((o) => o.trim()), ['wx-fresh'], 'sendable contacts')
      await page.getByRole('option', { name: 'wx-fresh' }).click()
      await page.getByTestId('takeover-submit').click()
      await page.getByTestId('control-mode').getByText('微信接管中').waitFor()
      const start = lastCall(mock, 'conversation/takeover/start').body
      expectEqual([start.botId, start.userId], ['880000000000000009', 'wx-fresh'], 'takeover body')
      await page.getByTestId('takeover-contact-shown').getByText('wx-fresh').waitFor()
      expect(await composer.isDisabled(), 'composer disabled under WeChat control')
      await screenshot(page, 'remote-agent-console-takeover')

      // read again every 3 s while under WeChat control: a turn the contact started is followed
      const reads = count(mock, 'conversation/get')
      const conv = db.conversations[0]
      const base2 = { conversationId: conv.id, agentId: AGENT, createdAt: Date.now() }
      db.messages.push({ ...base2, id: '920000000000000101', sequence: 3, role: 'USER', status: 'COMPLETED', content: '来自微信', createdBy: 'wechat-bot' })
      db.messages.push({ ...base2, id: '920000000000000102', sequence: 4, role: 'ASSISTANT', status: 'STREAMING', content: '' })
      db.chunks['920000000000000102'] = [{ sequence: 1, content: '微信回合输出' }]
      await page.getByText('来自微信').waitFor({ timeout: 4500 })
      expect(count(mock, 'conversation/get') > reads, 'conversation read again')
      await page.getByTestId('assistant-content').getByText('微信回合输出').waitFor()
      Object.assign(db.messages.at(-1), { status: 'COMPLETED', content: '**微信回合完成**' })
      await page.locator('[data-testid="assistant-content"] strong', { hasText: '微信回合完成' }).waitFor()
      await until(() => db.messageStreams.size === 0, 'WeChat turn stream ended')

      await page.getByTestId('takeover-stop').click()
      await page.getByTestId('control-mode').getByText('Web 控制').waitFor()
      expect(!(await composer.isDisabled()), 'composer back after the stop')

      // rename and pin from the list
      const item = page.getByTestId('conversation-item').first()
      await item.hover()
      await item.getByTestId('conversation-rename').click()
      await page.getByTestId('conversation-title').fill('构建排查')
      await page.getByTestId('conversation-submit').click()
      await page.getByTestId('conversation-heading').getByText('构建排查').waitFor()
      await item.hover()
      await item.getByTestId('conversation-pin').click()
      await until(() => db.conversations[0].pinned === true, 'pinned')

      // delete asks first, then empties the console
      await item.hover()
      await item.getByTestId('conversation-delete').click()
      await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
      await page.getByText('选择或新建一个会话').waitFor()
      expectEqual([db.conversations.length, await page.getByTestId('conversation-item').count()], [0, 0], 'conversation deleted')

      expect(!urls.some((u) => /accessToken/i.test(u)), 'no token in a URL')
      // the agent deleted elsewhere: the console goes back to the list
      db.emit('agent', { action: 'delete', agent: { ...db.agents[0] } })
      await until(() => page.url().endsWith('#/ai-applications/remote-agent/agents'), 'back to the agent list')
      await page.goto(base + '#/dashboard')
      await until(() => db.streams.size === 0 && db.messageStreams.size === 0, 'streams closed when the page is left')
    },
  },
]
