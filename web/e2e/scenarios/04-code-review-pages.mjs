import { expect, expectEqual, screenshot, signIn, until } from '../lib.mjs'

const lastCall = (mock, route) => [...mock.calls].reverse().find((c) => c.route === route)
const R = 'ai-applications/code-review/'

export default [
  {
    name: 'code-review-projects-channels-and-hostile-report',
    async run({ page, base, mock }) {
      const dialogs = []
      page.on('dialog', (d) => {
        dialogs.push(d.message())
        void d.dismiss()
      })
      await signIn(page, base, '/ai-applications/code-review/projects')
      await page.getByText('支付服务').waitFor()
      await screenshot(page, 'code-review-projects')

      // create: the URL and the secret are shown once, and nothing keeps them afterwards
      await page.getByTestId('project-create').click()
      const ed = page.getByTestId('project-editor')
      await ed.waitFor()
      await ed.getByLabel('项目名称').fill('新项目')
      await ed.getByLabel('仓库地址').fill('https://github.com/acme/new.git')
      await ed.getByLabel('AI 网关 API 密钥').click()
      await page.getByRole('option', { name: '研发团队', exact: true }).click()
      await ed.getByLabel('模型').fill('gpt-4o-mini')
      await page.getByTestId('editor-submit').click()
      await page.getByTestId('webhook-credentials').waitFor()
      const secret = 's'.repeat(43)
      expectEqual(await page.getByTestId('webhook-secret').textContent(), secret, 'secret shown')
      expect((await page.getByTestId('webhook-url').textContent()).endsWith('n'.repeat(24)), 'webhook URL with its key')
      const saved = lastCall(mock, R + 'project/save').body
      expectEqual([saved.name, saved.provider, saved.accessTokenId, saved.pushEnabled, saved.repositoryToken, saved.webhookSecret], ['新项目', 'github', '601', true, '', ''], 'save body')
      await screenshot(page, 'code-review-webhook-once')
      await page.getByTestId('webhook-done').click()
      await until(async () => (await page.getByTestId('webhook-credentials').count()) === 0, 'dialog closed')
      const kept = await page.evaluate((s) => [localStorage, sessionStorage].some((st) => Object.values(st).some((v) => String(v).includes(s))) || document.body.innerHTML.includes(s), secret)
      expect(!kept, 'secret gone after the dialog')

      // editing: secret fields start blank and the page says it cannot know whether a token is set
      await page.locator('[data-testid="project-row"]', { hasText: '支付服务' }).getByRole('button', { name: '编辑' }).click()
      await ed.waitFor()
      expectEqual([await page.getByTestId('project-token').inputValue(), await page.getByTestId('project-secret').inputValue()], ['', ''], 'secret fields blank')
      await ed.getByText('页面无法得知是否已设置').waitFor()
      await page.keyboard.press('Escape')

      // a refused delete shows the server's reason
      await page.locator('[data-testid="project-row"]', { hasText: '运行中的项目' }).getByRole('button', { name: '删除' }).click()
      await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
      await page.getByRole('alert').getByText('项目存在执行中任务，暂不能删除').waitFor()

      // push channels: loaded unmasked, a bot ID typed while the bot list is absent, saved whole
      mock.wechatBot.refusedList = true
      await page.locator('[data-testid="project-row"]', { hasText: '支付服务' }).getByRole('button', { name: '推送渠道' }).click()
      const pc = page.getByTestId('push-channels')
      await pc.getByTestId('push-channel').first().waitFor()
      expectEqual(await pc.getByTestId('channel-webhook').first().inputValue(), 'https://oapi.dingtalk.com/robot/send?access_token=abc', 'unmasked for editing')
      expectEqual(await pc.getByTestId('channel-secret').first().inputValue(), 'SECxyz', 'secret unmasked for editing')
      await pc.getByTestId('channel-test').first().click()
      await until(() => lastCall(mock, R + 'project/push-channels/test'), 'test sent')
      expectEqual(lastCall(mock, R + 'project/push-channels/test').body.channel.config.secret, 'SECxyz', 'test carries the channel')
      await pc.getByTestId('channel-add').click()
      const added = pc.getByTestId('push-channel').nth(1)
      await added.getByRole('combobox').first().click()
      await page.getByRole('option', { name: '微信 Bot' }).click()
      await added.getByTestId('channel-bot-id').fill('123456789012345678')
      await added.getByTestId('channel-test').click()
      await pc.getByRole('alert').getByText('WebHook 地址不能为空').waitFor()
      await screenshot(page, 'code-review-push-channels')
      await page.getByTestId('channels-save').click()
      await until(() => lastCall(mock, R + 'project/push-channels')?.body.channels, 'channels saved')
      const sent = lastCall(mock, R + 'project/push-channels').body
      expectEqual(sent.projectId, '7001', 'project of the list')
      expectEqual(sent.channels.map((c) => [c.id, c.type, c.config.botId ?? c.config.secret]), [['7101', 'dingtalk_robot', 'SECxyz'], [undefined, 'wechat_bot', '123456789012345678']], 'whole list')
      expectEqual(mock.codeReview.channels['7001'].length, 2, 'stored')
      mock.wechatBot.refusedList = false

      // tasks: labels, the hostile report stays inert, retry for failed only
      await page.goto(base + '#/ai-applications/code-review/tasks')
      await page.getByTestId('task-row').first().waitFor()
      expectEqual(lastCall(mock, R + 'task/page').body, { page: 1, pageSize: 20 }, '20 per page')
      await page.locator('[data-testid="task-row"]', { hasText: 'MR 标题' }).getByText('Merge Request').waitFor()
      await page.locator('[data-testid="task-row"]').first().getByText('Pull Request').waitFor()
      await page.locator('[data-testid="task-row"]').first().getByTestId('task-open').click()
      const rep = page.getByTestId('task-report')
      await rep.getByTestId('task-markdown').waitFor()
      await rep.getByTestId('diff-truncated').waitFor()
      await rep.getByRole('link', { name: 'beacon' }).waitFor()
      await rep.getByTestId('task-markdown').locator('table').waitFor()
      const dom = await rep.evaluate((el) => ({
        scripts: el.querySelectorAll('script').length,
        imgs: el.querySelectorAll('img, svg image').length,
        handlers: [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
        hrefs: [...el.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
        xss: window.__xss ?? null,
      }))
      expectEqual([dom.scripts, dom.imgs, dom.handlers, dom.xss], [0, 0, [], null], 'report inert')
      expect(dom.hrefs.every((h) => /^https?:/.test(h)), 'only web links: ' + dom.hrefs.join(' '))
      expectEqual(await rep.getByTestId('task-markdown').locator('table').count(), 1, 'table rendered')
      expectEqual(await rep.getByTestId('finding').count(), 1, 'findings parsed')
      expect(!(await page.getByTestId('task-retry').count()), 'no retry for a finished task')
      expect(!(await rep.getByRole('link', { name: 'javascript:alert(6)' }).count()), 'repository address not a link')
      expectEqual(dialogs, [], 'no dialog fired')
      await screenshot(page, 'code-review-report-hostile')
      await page.keyboard.press('Escape')

      await page.locator('[data-testid="task-row"]', { hasText: 'MR 标题' }).getByTestId('task-open').click()
      await rep.getByTestId('task-error').getByText('无法解析仓库地址').waitFor()
      expectEqual(await rep.getByTestId('finding').count(), 0, 'unparsable findings show none')
      await page.getByTestId('task-retry').click()
      await until(() => lastCall(mock, R + 'task/retry'), 'retried')
      await page.locator('[data-testid="task-row"]', { hasText: 'MR 标题' }).getByText('等待执行').waitFor()
    },
  },
]
