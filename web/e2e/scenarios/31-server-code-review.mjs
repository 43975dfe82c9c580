import http from 'node:http'
import { createHmac, randomBytes } from 'node:crypto'
import { expect, expectEqual, screenshot, until, untilEqual } from '../lib.mjs'
import { adminPassword, makeGatewayKey, signIn, watchApi } from '../server-session.mjs'

// Against a real server (scripts/e2e-server.sh): a review project whose repository cannot be
// resolved, a DingTalk channel pointing at a robot started here, a signed push webhook sent from
// here, the failed task's report and its retry, then the project deleted with its task kept.
const run = (name) => `e2e-${Date.now().toString(36)}-${name}`

/** A chat robot that answers every post with DingTalk's success body and records it. */
function startFakeRobot() {
  const posts = []
  const server = http.createServer((req, res) => {
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      const u = new URL(req.url, 'http://robot')
      posts.push({ path: u.pathname, query: Object.fromEntries(u.searchParams), body: raw })
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ errcode: 0, errmsg: 'ok' }))
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/robot/send?access_token=e2e-robot`, posts, close: () => new Promise((r) => server.close(r)) })
    })
  })
}

async function pushWebhook(url, secret) {
  const after = randomBytes(20).toString('hex')
  const body = JSON.stringify({
    ref: 'refs/heads/main',
    before: randomBytes(20).toString('hex'),
    after,
    repository: { full_name: 'acme/r', name: 'r' },
    pusher: { name: 'e2e-pusher' },
    sender: { login: 'e2e-pusher' },
  })
  const r = await fetch(url, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'X-GitHub-Event': 'push',
      'X-GitHub-Delivery': run('delivery'),
      'X-Hub-Signature-256': 'sha256=' + createHmac('sha256', secret).update(body).digest('hex'),
    },
    body,
  })
  return { status: r.status, body: await r.json(), after }
}

async function choose(page, scope, label, option) {
  await scope.getByLabel(label).click()
  await page.getByRole('option', { name: option, exact: true }).click()
}

export default [
  {
    name: 'server-code-review',
    target: 'server',
    async run({ page, base }) {
      const robot = await startFakeRobot()
      try {
        const api = watchApi(page)
        const keyName = run('review-key')
        const projectName = run('project')
        await signIn(page, base, 'admin', adminPassword, { redirect: '/ai-applications/code-review/projects' })
        await page.getByTestId('project-create').waitFor()
        await makeGatewayKey(page, base, keyName)

        // create: the webhook URL with its 24-character key and the 43-character secret, once
        await page.getByTestId('project-create').click()
        const ed = page.getByTestId('project-editor')
        await ed.waitFor()
        await ed.getByLabel('项目名称').fill(projectName)
        await ed.getByLabel('仓库地址').fill('https://nonexistent.invalid/r.git')
        await choose(page, ed, 'AI 网关 API 密钥', keyName)
        await ed.getByLabel('模型').fill('gpt-4o-mini')
        await page.getByTestId('editor-submit').click()
        await page.getByTestId('webhook-credentials').waitFor()
        const webhookUrl = (await page.getByTestId('webhook-url').textContent()).trim()
        const secret = (await page.getByTestId('webhook-secret').textContent()).trim()
        expect(/\/v1\/apps\/code-review\/webhook\/[A-Za-z0-9_-]{24}$/.test(webhookUrl), 'webhook URL with a 24-character key: ' + webhookUrl)
        expect(/^[A-Za-z0-9_-]{43}$/.test(secret), 'a 43-character secret: ' + secret)
        await screenshot(page, 'server-code-review-webhook')
        await page.getByTestId('webhook-done').click()
        await until(async () => (await page.getByTestId('webhook-credentials').count()) === 0, 'credentials dialog closed')
        const row = page.locator('[data-testid="project-row"]', { hasText: projectName })
        await row.waitFor()

        // a DingTalk channel: the test reaches the robot signed, and the list is saved
        await row.getByRole('button', { name: '推送渠道' }).click()
        const pc = page.getByTestId('push-channels')
        await pc.getByText('暂无推送渠道').waitFor()
        await pc.getByTestId('channel-add').click()
        const ch = pc.getByTestId('push-channel').first()
        await ch.getByRole('combobox').first().click()
        await page.getByRole('option', { name: '钉钉机器人' }).click()
        await ch.getByLabel('名称').fill('评审群')
        await ch.getByTestId('channel-webhook').fill(robot.url)
        await ch.getByTestId('channel-secret').fill('SEC-e2e-robot-secret')
        await ch.getByTestId('channel-test').click()
        await page.getByText('测试消息已发送').waitFor({ timeout: 10000 })
        expectEqual(robot.posts.length, 1, 'robot posts after the test')
        const signed = robot.posts[0].query
        expect(/^\d{13}$/.test(signed.timestamp || '') && (signed.sign || '').length > 0, 'robot got timestamp and sign: ' + JSON.stringify(signed))
        const expectedSign = createHmac('sha256', 'SEC-e2e-robot-secret').update(`${signed.timestamp}\nSEC-e2e-robot-secret`).digest('base64')
        expectEqual(signed.sign, expectedSign, 'DingTalk signature')
        expectEqual(signed.access_token, 'e2e-robot', 'robot URL kept')
        // a WeChat bot channel chooses among the bound bots (none are left by now), so it is not kept
        await pc.getByTestId('channel-add').click()
        const botChannel = pc.getByTestId('push-channel').nth(1)
        await botChannel.getByRole('combobox').first().click()
        await page.getByRole('option', { name: '微信 Bot' }).click()
        await botChannel.getByLabel('微信 Bot').getByText('暂无已绑定的微信 Bot').waitFor()
        expectEqual(await botChannel.getByTestId('channel-bot-id').count(), 0, 'no typed bot ID while the bot list answers')
        await botChannel.getByRole('button', { name: '移除渠道' }).click()
        await page.getByTestId('channels-save').click()
        await until(async () => (await page.getByTestId('push-channels').count()) === 0, 'channels dialog closed')
        await row.getByText('1 个').waitFor()
        await row.getByRole('button', { name: '推送渠道' }).click()
        await untilEqual(() => pc.getByTestId('channel-webhook').first().inputValue(), robot.url, 'channel loaded unmasked for editing')
        await page.keyboard.press('Escape')

        // a signed push becomes a task that fails on the unresolvable repository
        const pushed = await pushWebhook(webhookUrl, secret)
        expectEqual(pushed.status, 202, 'webhook accepted: ' + JSON.stringify(pushed.body))
        await page.goto(base + '#/ai-applications/code-review/tasks')
        const task = page.getByTestId('task-row').filter({ hasText: pushed.after.slice(0, 8) })
        await untilFailed(page, task, 'task listed as failed')
        await task.getByText(projectName).waitFor()
        await task.getByText('Push', { exact: true }).waitFor()
        await task.getByTestId('task-open').click()
        const report = page.getByTestId('task-report')
        await report.getByTestId('task-error').getByText('无法解析仓库地址').waitFor()
        await screenshot(page, 'server-code-review-report')
        await page.getByTestId('task-retry').click()
        await page.getByText('任务已重新排队').waitFor()
        await until(async () => (await page.getByTestId('task-report').count()) === 0, 'report closed after the retry')
        // The list reloads; the task is queued again and may have run already.
        await task.getByText(/^(等待执行|执行中|失败)$/).waitFor()
        await task.getByTestId('task-open').click()
        await until(async () => (await report.textContent()).includes('执行次数'), 'report reopened')
        await page.keyboard.press('Escape')
        // A project with a queued or running task cannot be deleted: wait for the retry to end.
        await untilFailed(page, task, 'retried task failed again')

        // deleting the project keeps its task listed
        await page.goto(base + '#/ai-applications/code-review/projects')
        await row.getByRole('button', { name: '删除' }).click()
        await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click()
        await until(async () => (await row.count()) === 0, 'project gone from the list', 10000)
        await page.goto(base + '#/ai-applications/code-review/tasks')
        await task.waitFor()
        await screenshot(page, 'server-code-review-tasks')
        expectEqual(api.unexpected(), [], 'administration API refusals')
      } finally {
        await robot.close()
      }
    },
  },
]

// The pages do not refresh themselves: the list is reloaded until the task shows as failed.
async function untilFailed(page, task, what) {
  await until(async () => {
    if ((await task.count()) && (await task.getByText('失败', { exact: true }).count())) return true
    const reloaded = page.waitForResponse((r) => r.url().endsWith('/code-review/task/page'), { timeout: 10000 })
    await page.getByRole('button', { name: '刷新' }).first().click()
    await reloaded
    return false
  }, what, 30000)
}
