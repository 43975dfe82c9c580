// Prepares bench/review-intake.sh: signs in to the running server as the
// seeded administrator (the captcha seam), creates one GitHub review project
// and writes signed push bodies, one a line as "<signature> <body>", each
// with an `after` of its own.
//   node bench/review-intake.mjs <base URL> <bodies> <out file>
// Prints the webhook path. Needs DORVEX_TEST_CAPTCHA_ANSWER and
// DORVEX_ADMIN_PASSWORD (the script sets both).
import { constants, createHmac, publicEncrypt } from 'node:crypto'
import { writeFileSync } from 'node:fs'

const [base, countText, out] = process.argv.slice(2)
const count = Number(countText)

// The sign-in page's road (web/e2e/server-session.mjs has the same for the
// browser tests, behind their browser library): one-time RSA key, captcha,
// sealed credentials.
const call = async (path, body, token) => {
  const r = await fetch(new URL('v1/' + path, base), {
    method: body ? 'POST' : 'GET',
    headers: { 'Content-Type': 'application/json', ...(token ? { accessToken: token } : {}) },
    body: body && JSON.stringify(body),
  })
  const env = await r.json()
  if (env.code !== '1') throw new Error(`${path}: ${env.msg}`)
  return env.data
}
const key = await call('public-key', {})
const captcha = await call('captcha')
const der = Buffer.from(key.publicKey, 'base64')
const seal = (text) =>
  publicEncrypt({ key: der, format: 'der', type: 'spki', padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, Buffer.from(text)).toString('base64')
const session = await call('login', {
  uuid: key.uuid,
  username: seal('admin'),
  password: seal(process.env.DORVEX_ADMIN_PASSWORD),
  captchaToken: captcha.token,
  captchaCode: process.env.DORVEX_TEST_CAPTCHA_ANSWER,
})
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
  session.token,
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
