// Pieces shared by the scenarios that run against a real server
// (scripts/e2e-server.sh starts one and sets the two variables below).
import { AssertionError, expect, until } from './lib.mjs'

/** The answer every captcha accepts (the server's test seam). */
export const captchaAnswer = process.env.DORVEX_TEST_CAPTCHA_ANSWER || ''
/** The seeded administrator's password. */
export const adminPassword = process.env.DORVEX_ADMIN_PASSWORD || ''

export function requireSeam() {
  if (!captchaAnswer || !adminPassword) {
    throw new AssertionError('DORVEX_TEST_CAPTCHA_ANSWER and DORVEX_ADMIN_PASSWORD must be set for the server scenarios (scripts/e2e-server.sh sets both)')
  }
}

/**
 * Watches the administration API answers of a page: every envelope whose
 * code is not "1" is kept, so a scenario can tell a server refusal from a
 * page fault. `expect(path)` marks one path's failures as intended.
 */
export function watchApi(page) {
  const failures = []
  const expected = new Set()
  page.on('response', async (r) => {
    const u = new URL(r.url())
    if (!u.pathname.startsWith('/v1/')) return
    const type = r.headers()['content-type'] || ''
    if (!type.includes('json')) {
      if (r.status() >= 400) failures.push({ path: u.pathname, status: r.status(), msg: '' })
      return
    }
    try {
      const body = await r.json()
      if (body && body.code !== '1') failures.push({ path: u.pathname, status: r.status(), code: body.code, msg: body.msg })
    } catch {
      // a body that is gone with its page
    }
  })
  return {
    failures,
    expect: (path) => expected.add(path),
    unexpected: () => failures.filter((f) => !expected.has(f.path)),
  }
}

/** Signs in on the sign-in page the way a person does; waits until it leaves the page. */
export async function signIn(page, base, username, password, { redirect } = {}) {
  requireSeam()
  await page.goto(base + '#/login' + (redirect ? `?redirect=${encodeURIComponent(redirect)}` : ''))
  await page.getByTestId('login-page').waitFor()
  await page.locator('[data-testid="captcha-image"] img').waitFor()
  await page.locator('#login-username').fill(username)
  await page.locator('#login-password').fill(password)
  await page.getByTestId('captcha-input').fill(captchaAnswer)
  await page.getByTestId('login-submit').click()
  await until(
    async () => {
      if (!page.url().includes('#/login')) return true
      const err = page.getByTestId('login-error')
      if (await err.count()) throw new AssertionError((await err.textContent()).trim())
      return false
    },
    `sign-in of ${username}`,
    10000,
  )
  // the shell: its sidebar, or on a phone the button of its drawer
  await page.locator('[data-testid="sidebar"], [data-testid="open-nav-drawer"]').first().waitFor()
}

/** Signs out through the user menu in the sidebar footer. */
export async function signOut(page) {
  await page.getByTestId('user-menu').click()
  await page.getByRole('menuitem', { name: /退出登录|Sign out|Log out/ }).click()
  await page.getByTestId('login-page').waitFor()
}

/** Paths of the visible menu entries the server sent, in tree order. */
export function menuPaths(menus) {
  const out = []
  const walk = (list) => {
    for (const m of list || []) {
      if (m.meta?.hidden) continue
      out.push(m.path)
      walk(m.children)
    }
  }
  walk(menus)
  return out
}

/**
 * Signs in through the API the way the sign-in page does (captcha, one-time
 * RSA key, encrypted credentials); returns the sign-in answer's data.
 */
export async function apiSignIn(base, username, password) {
  requireSeam()
  const { publicEncrypt, constants } = await import('node:crypto')
  const call = async (method, path, body) => {
    const r = await fetch(new URL('v1/' + path, base), { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) })
    const env = await r.json()
    if (env.code !== '1') throw new AssertionError(`${path}: ${env.msg}`)
    return env.data
  }
  const key = await call('POST', 'public-key', {})
  const captcha = await call('GET', 'captcha')
  const der = Buffer.from(key.publicKey, 'base64')
  const seal = (text) =>
    publicEncrypt({ key: der, format: 'der', type: 'spki', padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, Buffer.from(text)).toString('base64')
  return call('POST', 'login', { uuid: key.uuid, username: seal(username), password: seal(password), captchaToken: captcha.token, captchaCode: captchaAnswer })
}

/** Posts to the administration API with the page's session; returns the answer's data. */
export async function adminCall(page, base, path, body) {
  const token = await page.evaluate(() => localStorage.getItem('dorvex_token'))
  const r = await fetch(new URL('v1/' + path, base), { method: 'POST', headers: { 'Content-Type': 'application/json', accessToken: token }, body: JSON.stringify(body) })
  const env = await r.json()
  expect(env.code === '1', `${path}: ${env.msg}`)
  return env.data
}

/**
 * A gateway API key named `name` for a page to choose, with its provider, channel and account of
 * the same name, made through the administration API (the gateway pages have their own scenario).
 * The upstream is never called: the provider points at a closed port.
 */
export async function makeGatewayKey(page, base, name) {
  const call = (path, body) => adminCall(page, base, 'ai/gateway/' + path, body)
  const find = async (route, n) => ((await call(`${route}/page`, { page: 1, pageSize: 100 })).records || []).find((x) => x.name === n)
  await call('provider/save', { name, code: name.toLowerCase(), protocol: 'openai', baseUrl: 'http://127.0.0.1:9/v1', models: 'gpt-4o-mini', timeoutMs: 60000, status: 1 })
  const provider = await find('provider', name)
  await call('channel/save', { providerId: provider.id, name, priority: 10, weight: 1, rpm: 0, tpm: 0, costMultiplier: 1, status: 1 })
  const channel = await find('channel', name)
  await call('channel-account/save', { channelId: channel.id, name, apiKey: 'sk-e2e-review-unused', models: JSON.stringify({ 'gpt-4o-mini': 'gpt-4o-mini' }), status: 1 })
  await call('token/save', { name, channelId: channel.id, models: 'gpt-4o-mini', rpm: 0, tpm: 0, quotaAmount: 0, expireAt: 0, status: 1 })
  return { provider, channel }
}
