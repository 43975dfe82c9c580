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
