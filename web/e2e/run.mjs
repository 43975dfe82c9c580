#!/usr/bin/env node
// Browser tests of the web client.
//   node e2e/run.mjs                 built client + mock sign-in routes (no server needed)
//   node e2e/run.mjs http://host:port/   against a running server
// Options: --only <name>. Screenshots go to $DORVEX_TEST_OUTPUT/web-e2e.
// The server scenarios take the sign-in seam that scripts/e2e-server.sh sets
// (see e2e/server-session.mjs) and DORVEX_E2E_CAPTCHA_SOLVER for the key sign-in.
import fs from 'node:fs'
import path from 'node:path'
import { launch, outDir, repoDir } from './lib.mjs'
import { startMockServer } from './mock-server.mjs'

const args = process.argv.slice(2)
const only = args.includes('--only') ? args[args.indexOf('--only') + 1] : null
const baseArg = args.find((a) => /^https?:\/\//.test(a))

const scenarioDir = path.join(path.dirname(new URL(import.meta.url).pathname), 'scenarios')
const scenarios = []
for (const f of fs.readdirSync(scenarioDir).filter((f) => f.endsWith('.mjs')).sort()) {
  const mod = await import(path.join(scenarioDir, f))
  for (const s of mod.default) scenarios.push(s)
}

let mock = null
let base = baseArg
if (!base) {
  const distDir = path.join(repoDir, 'dist')
  if (!fs.existsSync(path.join(distDir, 'index.html'))) {
    console.error(`no built client at ${distDir}; run npm run build first`)
    process.exit(2)
  }
  mock = await startMockServer({ distDir })
  base = mock.url
}
const target = mock ? 'mock' : 'server'
// DORVEX_E2E_SKIP: comma-separated scenario names left out (with a note)
const skip = new Set((process.env.DORVEX_E2E_SKIP || '').split(',').filter(Boolean))
const chosen = scenarios.filter((s) => (s.target ?? 'mock') === target && (!only || s.name === only) && !(skip.has(s.name) && console.log(`skip ${s.name}`) === undefined))

fs.mkdirSync(outDir, { recursive: true })
let passed = 0
let failed = 0
for (const s of chosen) {
  const { context, close } = await launch({ phone: s.phone })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  const started = Date.now()
  try {
    await s.run({ page, context, base, mock })
    if (errors.length) throw new Error('page errors: ' + errors.join('; '))
    passed++
    console.log(`ok   ${s.name} (${Date.now() - started} ms)`)
  } catch (e) {
    failed++
    console.log(`FAIL ${s.name}: ${e.message}`)
    await page.screenshot({ path: path.join(outDir, `FAIL-${s.name}.png`) }).catch(() => {})
  } finally {
    await close()
  }
}
await mock?.close()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
