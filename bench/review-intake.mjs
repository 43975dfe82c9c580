// Prepares bench/review-intake.sh: signs in to the running server as the
// seeded administrator (the captcha seam), creates one GitHub review project
// and writes signed push bodies, one a line as "<signature> <body>", each
// with an `after` of its own.
//   node bench/review-intake.mjs <base URL> <bodies> <out file>
// Prints the webhook path. Needs DORVEX_TEST_CAPTCHA_ANSWER and
// DORVEX_ADMIN_PASSWORD (the script sets both).
import { createHmac } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { signIn } from './admin-session.mjs'

const [base, countText, out] = process.argv.slice(2)
const count = Number(countText)

const call = await signIn(base)
const { webhookUrl, webhookSecret } = await call(
  'ai-applications/code-review/project/save',
  {
    name: 'bench',
    provider: 'github',
    // A host that never resolves: the workers fail each task at once
    // instead of fetching from the internet.
    repositoryUrl: 'https://bench.invalid/acme/app.git',
    accessTokenId: '1',
    model: 'bench',
  },
)

const hex40 = (n) => n.toString(16).padStart(40, '0')
const lines = []
for (let i = 0; i < count; i++) {
  const body = JSON.stringify({
    ref: 'refs/heads/main',
    before: hex40(1),
    after: hex40(0x100000 + i),
    repository: { full_name: 'acme/app' },
    pusher: { name: 'bench' },
  })
  lines.push('sha256=' + createHmac('sha256', webhookSecret).update(body).digest('hex') + ' ' + body)
}
writeFileSync(out, lines.join('\n') + '\n')
process.stdout.write(new URL(webhookUrl).pathname + '\n')
