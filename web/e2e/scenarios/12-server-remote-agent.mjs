import { expect, expectEqual, screenshot, until } from '../lib.mjs'
import { FakeAgent } from '../fake-agent.mjs'
import { startCutProxy } from '../cut-proxy.mjs'
import { adminPassword, signIn, watchApi } from '../server-session.mjs'

// Against a real server (scripts/e2e-server.sh), through a proxy that can break the message
// stream halfway: an agent created in the list, a fake agent program registering from the
// configuration file the page showed, and turns run in the console.
export default [
  {
    name: 'server-remote-agent-console',
    target: 'server',
    async run({ page, base }) {
      const proxy = await startCutProxy(base)
      let agent = null
      try {
        const api = watchApi(page)
        const urls = []
        page.on('request', (r) => urls.push(r.url()))
        await signIn(page, proxy.url, 'admin', adminPassword)
        await page.goto(proxy.url + '#/ai-applications/remote-agent/agents')

        // create: the credential shows the token and the configuration file
        const key = `e2e-${Date.now().toString(36)}`
        await page.getByTestId('agent-create').click()
        const ed = page.getByTestId('agent-editor')
        await ed.getByLabel('Agent Key').fill(key)
        await ed.getByPlaceholder('例如 构建机 01').fill('端到端 Agent')
        await page.getByTestId('editor-submit').click()
        await page.getByTestId('agent-credential').waitFor()
        const token = (await page.getByTestId('agent-token').textContent()).trim()
        const yaml = await page.getByTestId('agent-yaml').textContent()
        agent = new FakeAgent(yaml)
        expectEqual([agent.config['registration-token'], agent.config['agent-key']], [token, key], 'configuration file')
        await page.getByTestId('credential-done').click()
        const row = page.locator('[data-testid="agent-row"]', { hasText: key })
        await row.getByText('离线').waitFor()
        const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
        expect(!stored.includes(token), 'registration token kept nowhere in the browser')

        // the agent registers; the row turns online through the event stream, the page not reloaded
        await page.evaluate(() => (window.__samePage = true))
        await agent.register()
        agent.keepAlive()
        await row.getByText('在线').waitFor({ timeout: 10000 })
        expect(await page.evaluate(() => window.__samePage), 'no page reload')
        await screenshot(page, 'server-remote-agent-list')

        // console: a conversation with the defaults, a message sent with Enter
        await row.getByTestId('agent-open-console').click()
        await page.getByTestId('console-agent-status').getByText('在线').waitFor()
        await page.getByTestId('conversation-create').click()
        await page.getByTestId('conversation-submit').click()
        await page.getByTestId('conversation-heading').getByText('新会话').waitFor()
        const composer = page.getByTestId('composer')
        await composer.fill('检查构建脚本')
        await composer.press('Enter')
        await page.getByTestId('user-message').getByText('检查构建脚本').waitFor()
        const cmd = await agent.take()
        expectEqual([cmd.cliType, cmd.permissionMode, cmd.workingDirectory], ['CODEX', 'FULL_ACCESS', '.'], 'dispatched turn')
        expect(cmd.prompt.includes('检查构建脚本'), 'prompt carries the message')

        // chunks appear as they stream, hostile ones inert
        const content = page.getByTestId('assistant-content').last()
        await agent.chunks(cmd, '第一段输出。')
        await content.getByText('第一段输出').waitFor()
        await agent.chunks(cmd, '<img src=x onerror="window.__xss=1"> [点我](javascript:window.__xss=1) ')
        await content.getByText('[点我]').waitFor()

        // the stream breaks; the page opens it again from the last chunk and reaches "done"
        const opened = proxy.streamBodies.length
        proxy.cut()
        await until(() => proxy.streamBodies.length > opened && proxy.openStreams === 1, 'stream opened again', 5000)
        expectEqual(proxy.streamBodies.at(-1).afterSequence, 2, 'reopened after the last chunk received')
        await agent.chunks(cmd, '[文档](https://example.com/doc)')
        await content.getByRole('link', { name: '文档' }).waitFor()
        await agent.result(cmd, { success: true, content: '## 检查结果\n\n**构建脚本无误** <img src=x onerror="window.__xss=1">\n\n[文档](https://example.com/doc)' })
        await page.locator('[data-testid="assistant-content"] strong', { hasText: '构建脚本无误' }).waitFor()
        await page.getByTestId('message-status').last().getByText('已完成').waitFor()
        const link = content.getByRole('link', { name: '文档' })
        expectEqual([await link.getAttribute('target'), await link.getAttribute('rel')], ['_blank', 'noopener noreferrer nofollow'], 'link opens apart')
        expect(!(await page.locator('[data-testid="assistant-content"] img').count()), 'no image element')
        expect(!(await page.locator('[data-testid="assistant-content"] a[href^="javascript"]').count()), 'no script link')
        await until(() => proxy.openStreams === 0, 'stream ended with the turn')
        await screenshot(page, 'server-remote-agent-turn')

        // pause: the agent reads the request from its control status and answers paused
        await composer.fill('第二个任务')
        await composer.press('Enter')
        const cmd2 = await agent.take()
        await agent.chunks(cmd2, '进行中…')
        await content.getByText('进行中').waitFor()
        await page.getByTestId('task-pause').click()
        await page.getByTestId('message-status').last().getByText('暂停中').waitFor()
        expectEqual(await agent.controlStatus(cmd2), 'PAUSE_REQUESTED', 'control status after pause')
        await agent.result(cmd2, { paused: true })
        await page.getByTestId('message-status').last().getByText('已暂停').waitFor()

        // resume: the same turn again, its chunks numbered from 1
        await page.getByTestId('task-resume').click()
        const cmd3 = await agent.take()
        expectEqual([cmd3.commandId, cmd3.nextChunkSequence], [cmd2.commandId, 1], 'resumed dispatch')
        await agent.chunks(cmd3, '重新执行…')
        await content.getByText('重新执行').waitFor()
        expect(!(await content.textContent()).includes('进行中'), 'output of the paused run gone')

        // cancel: the agent reads it and answers cancelled
        await page.getByTestId('task-cancel').click()
        await page.getByTestId('message-status').last().getByText('取消中').waitFor()
        expectEqual(await agent.controlStatus(cmd3), 'CANCELLED', 'control status after cancel')
        await agent.result(cmd3, { cancelled: true, errorMessage: '任务已取消' })
        await page.getByTestId('message-status').last().getByText('已取消').waitFor()
        await page.getByTestId('message-error').last().getByText('任务已取消').waitFor()
        expect((await page.evaluate(() => window.__xss)) === undefined, 'no script ran')
        await screenshot(page, 'server-remote-agent-console')

        expect(!urls.some((u) => /accessToken/i.test(u)), 'no token in a URL')
        const unexpected = api.unexpected()
        expect(!unexpected.length, 'server refusals: ' + JSON.stringify(unexpected))
        await page.goto(proxy.url + '#/dashboard')
        await until(() => proxy.openStreams === 0, 'no stream left open')
      } finally {
        await agent?.stop()
        await proxy.close()
      }
    },
  },
]
