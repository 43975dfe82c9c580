// Signs in to a running server as the seeded administrator, the sign-in
// page's road (web/e2e/server-session.mjs has the same for the browser
// tests, behind their browser library): one-time RSA key, captcha through
// the test seam, sealed credentials. Needs DORVEX_TEST_CAPTCHA_ANSWER and
// DORVEX_ADMIN_PASSWORD. Returns `call(path, body)`: a POST with a body, a
// GET without one, under /v1/ with the session, resolving to the envelope's
// data and throwing on any other code.
import { constants, publicEncrypt } from 'node:crypto'

export async function signIn(base) {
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
  return (path, body) => call(path, body, session.token)
}

// What a relay bench needs behind a signed-in `call`: one provider of the
// compatible protocol on the fake upstream at `upstream`, one channel with a
// price for the model "bench", one account. Resolves to a function that
// saves a key bound to the channel, with a per-minute limit far above any
// run (the API gives a key without one 60) and the fields of `extra`, and
// resolves to the key's text.
export async function addBenchRoute(call, upstream) {
  const gateway = (path, body) => call('ai/gateway/' + path, body)
  const find = async (route) => ((await gateway(`${route}/page`, { page: 1, pageSize: 10 })).records || []).find((x) => x.name === 'bench')
  await gateway('provider/save', { name: 'bench', code: 'bench', protocol: 'compat', baseUrl: upstream + '/v1', timeoutMs: 60000, status: 1 })
  const provider = await find('provider')
  await gateway('channel/save', {
    providerId: provider.id,
    name: 'bench',
    priority: 1,
    weight: 1,
    rpm: 0,
    tpm: 0,
    costMultiplier: 1,
    modelPricing: JSON.stringify([{ model: 'bench', tokenPriceUnit: 'perMillion', inputPricePerMTokens: 1, outputPricePerMTokens: 2 }]),
    status: 1,
  })
  const channel = await find('channel')
  await gateway('channel-account/save', { channelId: channel.id, name: 'bench', apiKey: 'sk-upstream-bench', models: JSON.stringify({ bench: 'bench' }), status: 1 })
  return async (extra = {}) =>
    (await gateway('token/save', { name: 'bench', channelId: channel.id, models: 'bench', rpm: 1000000000, tpm: 0, quotaAmount: 0, expireAt: 0, status: 1, ...extra })).token
}
