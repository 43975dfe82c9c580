import { expect, expectEqual, screenshot, signIn, until } from '../lib.mjs'

export default [
  {
    name: 'remote-agent-list-follows-events',
    async run({ page, base, mock }) {
      const db = mock.remoteAgent
      const urls = []
      page.on('request', (r) => urls.push(r.url()))
      await signIn(page, base, '/ai-applications/remote-agent/agents')
      const row = (name) => page.locator('[data-testid="agent-row"]', { hasText: name })
      await row('构建机 01').getByText('离线').waitFor()
      await until(() => db.streams.size === 1, 'one event stream open')
      expect(await row('构建机 01').getByTestId('agent-rotate').isVisible(), 'rotation offered while offline')

      // create: the credential shows once, with the token and the configuration file
      await page.getByTestId('agent-create').click()
      const ed = page.getByTestId('agent-editor')
      await ed.getByLabel('Agent Key').fill('build-02')
      await ed.getByPlaceholder('例如 构建机 01').fill('构建机 02')
      await page.getByTestId('editor-submit').click()
      await page.getByTestId('agent-credential').waitFor()
      expectEqual(await page.getByTestId('agent-token').textContent(), 'rat_' + 'x'.repeat(40), 'registration token')
      expect((await page.getByTestId('agent-yaml').textContent()).includes('key: build-02'), 'configuration file')
      await screenshot(page, 'remote-agent-credential')
      await page.getByTestId('credential-done').click()
      await row('构建机 02').waitFor()
      const body = [...mock.calls].reverse().find((c) => c.route === 'ai-applications/remote-agent/agent/create').body
      expectEqual([body.workspaceRoot, body.codexArgs, body.pollWaitSeconds], ['.', [], 25], 'create defaults')

      // an event of a listed agent that still matches replaces the row in place, without a reload
      const pages = mock.calls.filter((c) => c.route === 'ai-applications/remote-agent/agent/page').length
      const online = { ...db.agents[0], status: 'ONLINE', hostname: 'ci-host', agentVersion: '1.4.0' }
      Object.assign(db.agents[0], online)
      db.emit('agent', { action: 'upsert', agent: online, previousStatus: 'OFFLINE' })
      await row('构建机 01').getByText('在线').waitFor()
      await row('构建机 01').getByText('ci-host').waitFor()
      expectEqual(mock.calls.filter((c) => c.route === 'ai-applications/remote-agent/agent/page').length, pages, 'no reload for an in-place change')
      expect(!(await row('构建机 01').getByTestId('agent-rotate').count()), 'no rotation while online')
      await screenshot(page, 'remote-agent-list')

      // enabling again asks for the client to be restarted
      await row('构建机 02').getByTestId('agent-toggle').click()
      await row('构建机 02').getByText('已停用').waitFor()
      await row('构建机 02').getByTestId('agent-toggle').click()
      await page.getByText('Agent 已启用，请重新启动客户端').waitFor()

      // the token travels in a header, never in an address; leaving the page closes the stream
      expect(!urls.some((u) => /accessToken/i.test(u)), 'no token in a URL')
      await page.goto(base + '#/dashboard')
      await until(() => db.streams.size === 0, 'stream closed when the page is left')
    },
  },
]
