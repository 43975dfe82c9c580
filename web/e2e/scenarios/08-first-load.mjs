import { expect, signIn } from '../lib.mjs'

const KiB = 1024

// Bytes on the wire (brotli, as the server sends them) of the document and its
// files, from the browser's own resource timing; API answers are left out.
async function transferred(page) {
  return page.evaluate(() => {
    const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
    return entries.filter((e) => !e.name.includes('/v1/')).reduce((n, e) => n + (e.transferSize || 0), 0)
  })
}

export default [
  {
    name: 'first-load-bytes-sign-in-and-dashboard',
    async run({ page, base, context }) {
      // a fresh profile: the sign-in page loads cold
      await page.goto(base + '#/login')
      await page.locator('[data-testid="captcha-image"] img').waitFor()
      await page.waitForLoadState('networkidle')
      const signInBytes = await transferred(page)

      // the dashboard opened signed in, with the cache off so that it loads cold too
      const cdp = await context.newCDPSession(page)
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
      await signIn(page, base, '/dashboard')
      await page.locator('[data-testid="dashboard"] [data-testid="trend-chart"]').waitFor()
      await page.waitForLoadState('networkidle')
      const dashboardBytes = await transferred(page)
      console.log(`     first load, brotli: sign-in ${(signInBytes / KiB).toFixed(1)} KiB, dashboard ${(dashboardBytes / KiB).toFixed(1)} KiB`)
      expect(signInBytes < 160 * KiB, `sign-in moved ${signInBytes} bytes`)
      expect(dashboardBytes < 200 * KiB, `dashboard moved ${dashboardBytes} bytes`)
    },
  },
]
