// Shared pieces of the browser tests: a headless Chromium with a fresh
// profile, screenshots into the test output folder, and small assertions.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
export const webDir = path.resolve(here, '..')
export const repoDir = path.resolve(webDir, '..')
export const outDir = path.resolve(process.env.DORVEX_TEST_OUTPUT || path.join(repoDir, 'test-output'), 'web-e2e')

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dorvex-e2e-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
  })
  const close = async () => {
    await context.close().catch(() => {})
    fs.rmSync(profile, { recursive: true, force: true })
  }
  return { context, close }
}

export async function screenshot(page, name) {
  fs.mkdirSync(outDir, { recursive: true })
  const file = path.join(outDir, `${name}.png`)
  await page.screenshot({ path: file, fullPage: false })
  return file
}

export class AssertionError extends Error {}

export function expect(cond, message) {
  if (!cond) throw new AssertionError(message)
}

export function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new AssertionError(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`)
  }
}

/** Waits for a condition evaluated in Node (polling), failing with the message. */
export async function until(fn, message, timeout = 5000) {
  const end = Date.now() + timeout
  let last
  while (Date.now() < end) {
    try {
      if (await fn()) return
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new AssertionError(message + (last ? ` (${last.message})` : ''))
}

/** A refused submit marks `field`, puts `message` under it and moves the focus there (the first marked field's). */
export async function expectMarked(page, field, message, what, { focused = true } = {}) {
  await until(async () => (await field.getAttribute('aria-invalid')) === 'true', `${what}: field marked`)
  const described = await field.getAttribute('aria-describedby')
  expect(described, `${what}: field described by its message`)
  expectEqual((await page.locator(`[id="${described}"]`).textContent()).trim(), message, `${what}: message under the field`)
  if (focused) await until(() => field.evaluate((el) => el === document.activeElement), `${what}: focus on the field`)
}

/** Opens `path` signed in as the mock server's administrator (or its key holder), in a theme. */
export async function signIn(page, base, path, { theme = 'light', session = 'admin' } = {}) {
  await page.goto(base + '#/login')
  await page.getByTestId('login-page').waitFor()
  await page.evaluate((x) => {
    if (x.session === 'key') {
      localStorage.setItem('dorvex_token', 'mock-key-session')
      localStorage.setItem('dorvex_userInfo', JSON.stringify({ id: '601', username: '研发团队', nickName: '研发团队', name: '研发团队' }))
      localStorage.setItem('dorvex_loginType', 'api_token')
      localStorage.setItem('dorvex_expiresAt', String(Date.now() + 7 * 864e5))
    } else {
      localStorage.setItem('dorvex_token', 'mock-access')
      localStorage.setItem('dorvex_refreshToken', 'mock-refresh')
      localStorage.setItem('dorvex_userInfo', JSON.stringify({ id: '1', username: 'admin', nickName: 'Administrator', name: 'admin' }))
      localStorage.setItem('dorvex_loginType', 'account')
    }
    localStorage.setItem('theme-mode', x.theme)
    history.replaceState(null, '', x.hash)
  }, { hash: '#' + path, theme, session })
  await page.reload()
}
