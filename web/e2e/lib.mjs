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

/** A phone as an operator holds one: 390×844, touch, two device pixels to the CSS pixel (a scenario's `phone: true`). */
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }

export async function launch({ phone = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dorvex-e2e-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1440, height: 900 },
    ...(phone ? PHONE : {}),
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

/** Waits until `read()` gives `expected` (compared as JSON), failing like expectEqual with the last value read. */
export async function untilEqual(read, expected, what, timeout = 5000) {
  let actual
  await until(async () => JSON.stringify((actual = await read())) === JSON.stringify(expected), what, timeout).catch(() => {
    throw new AssertionError(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`)
  })
}

/**
 * Waits until the page stands still, for a screenshot or a layout check: the fonts are loaded, no
 * finite CSS animation or transition runs (endless ones, such as spinners, are left alone), and
 * every visible canvas is drawn and looks the same in two frames in a row (charts animate there).
 */
export async function settled(page, timeout = 10000) {
  await page.evaluate(() => document.fonts.ready.then(() => undefined))
  await page.waitForFunction(
    () =>
      new Promise((resolve) => {
        const moving = () => document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity)
        const canvases = () =>
          [...document.querySelectorAll('canvas')]
            .filter((c) => c.width && c.height && c.getClientRects().length)
            .map((c) => {
              const blank = document.createElement('canvas')
              blank.width = c.width
              blank.height = c.height
              const drawn = c.toDataURL()
              return drawn === blank.toDataURL() ? null : drawn
            })
        const before = canvases()
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const after = canvases()
            resolve(!moving() && !after.includes(null) && JSON.stringify(before) === JSON.stringify(after))
          }),
        )
      }),
    null,
    { timeout },
  )
}

/**
 * The page's own time, for tests of what a page asks when. Call before the page loads: the page's
 * clock is then a fake one that flows on its own, and every `fetch` is noted with the page's time.
 * `asked()` gives those notes ({ url, at }); `quiet(ms)` stops the clock, fires every timer due
 * within `ms` and whatever those start, lets the clock flow again and gives the notes made meanwhile,
 * so a test shows that nothing is asked in a stretch without waiting it out.
 */
export async function pageTime(page) {
  await page.clock.install()
  await page.addInitScript(() => {
    const fetch = window.fetch
    window.__fetched = []
    window.fetch = (input, init) => {
      window.__fetched.push({ url: String(input instanceof Request ? input.url : input), at: Date.now() })
      return fetch(input, init)
    }
  })
  // The clock flows while its time is read, so it stops a little ahead, again if it got there first.
  async function pauseSoon() {
    for (;;) {
      const ahead = await page.evaluate(() => Date.now() + 200)
      try {
        return await page.clock.pauseAt(ahead)
      } catch (e) {
        if (!/to the past/.test(e.message)) throw e
      }
    }
  }
  return {
    asked: () => page.evaluate(() => window.__fetched),
    async quiet(ms) {
      const from = await page.evaluate(() => window.__fetched.length)
      await pauseSoon()
      await page.clock.runFor(ms)
      // the timers' follow-ups (their promise callbacks) have run once the page answers again
      const asked = await page.evaluate((n) => window.__fetched.slice(n), from)
      await page.clock.resume()
      return asked
    },
  }
}

/** True when the element is what the user sees at its centre: inside the window and covered by nothing. */
export async function visibleAtCentre(page, locator) {
  await locator.waitFor()
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const x = r.left + r.width / 2
    const y = r.top + r.height / 2
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return false
    const hit = document.elementFromPoint(x, y)
    return !!hit && (el === hit || el.contains(hit))
  })
}

/** A refused submit marks `field`, puts `message` under it and moves the focus there (the first marked field's). */
export async function expectMarked(page, field, message, what, { focused = true } = {}) {
  await until(async () => (await field.getAttribute('aria-invalid')) === 'true', `${what}: field marked`)
  const described = await field.getAttribute('aria-describedby')
  expect(described, `${what}: field described by its message`)
  expectEqual((await page.locator(`[id="${described}"]`).textContent()).trim(), message, `${what}: message under the field`)
  if (focused) await until(() => field.evaluate((el) => el === document.activeElement), `${what}: focus on the field`)
}

/** A field by its whole label, the star of a required one aside ("名称" is not "账户名称"). */
export const byLabel = (scope, text) => scope.getByLabel(new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*\\*?$`))

/**
 * The visible form controls inside `scope` that have no name: no label, aria-labelledby or
 * aria-label (a placeholder is a hint, not a name). Each is given as its own tag, classes left out.
 */
export async function unnamedControls(scope) {
  return scope.evaluate((root) => {
    const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim()
    const name = (el) =>
      [...(el.getAttribute('aria-labelledby') ?? '').split(/\s+/).filter(Boolean).map((id) => text(document.getElementById(id))), el.getAttribute('aria-label') ?? '', ...[...(el.labels ?? [])].map(text)]
        .join(' ')
        .trim()
    const controls = root.querySelectorAll('input:not([type=hidden]), select, textarea, [role=combobox], [role=switch], [role=checkbox], [role=radio], [role=spinbutton], [role=textbox]')
    const markup = (el) => {
      const bare = el.cloneNode(false)
      bare.removeAttribute('class')
      return bare.outerHTML.slice(0, 200)
    }
    return [...controls].filter((el) => el.checkVisibility() && !el.closest('[aria-hidden="true"]') && !name(el)).map(markup)
  })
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
