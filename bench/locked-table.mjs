// One table locked while administration requests wait on it: how long the
// requests that need none of it take meanwhile. Run by bench/locked-table.sh
// against a running server:
//   node bench/locked-table.mjs <base URL> <sqlite|postgres> <waiting> <rounds>
// Signs in, sets up a relay route on a loopback fake upstream (two keys, one
// with a spend limit), then each round: runs DORVEX_BENCH_LOCK (a command
// that takes the lock, prints "locked" and holds it for a while), sends
// <waiting> requests that need the locked table (PostgreSQL: the code-review
// project page; SQLite: proxy saves, which wait for the write lock), and
// once they have had a second to reach it times one each of, all at once:
// /healthz, the LLM provider page, a sign-in, a relay call with each key. Prints a line a
// round with the milliseconds of each, the waiting requests' answers and
// the server's threads at most (DORVEX_BENCH_PID).
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import http from 'node:http'
import { addBenchRoute, signIn } from './admin-session.mjs'

const [base, kind, waitingText, roundsText] = process.argv.slice(2)
const waiting = Number(waitingText || 64)
const rounds = Number(roundsText || 2)
const pid = process.env.DORVEX_BENCH_PID

const upstream = http.createServer((req, res) => {
  req.resume()
  req.on('end', () => {
    res.setHeader('Content-Type', 'application/json')
    res.end(JSON.stringify({
      id: 'chatcmpl-bench', object: 'chat.completion', model: 'bench',
      choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
    }))
  })
})
await new Promise((r) => upstream.listen(0, '127.0.0.1', r))
const upstreamURL = `http://127.0.0.1:${upstream.address().port}`

const call = await signIn(base)
const gateway = (path, body) => call('ai/gateway/' + path, body)
const newKey = await addBenchRoute(call, upstreamURL)
const plain = await newKey()
const limited = await newKey({ name: 'bench-limited', rateLimitRule: JSON.stringify({ enabled: true, dayAmount: 1000 }) })

const timed = async (what) => {
  const start = performance.now()
  let ok = true
  try {
    await what()
  } catch {
    ok = false
  }
  const ms = performance.now() - start
  return ok ? ms.toFixed(ms < 100 ? 1 : 0) : `failed after ${ms.toFixed(0)}`
}
const fetchOk = async (path, init) => {
  const r = await fetch(new URL(path, base), init)
  await r.arrayBuffer()
  if (r.status !== 200) throw new Error(`${path}: ${r.status}`)
}
const relay = (token) => fetchOk('v1/chat/completions', {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
  body: JSON.stringify({ model: 'bench', messages: [{ role: 'user', content: 'hi' }] }),
})
const threads = () => {
  if (!pid) return 0
  const m = /Threads:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) : 0
}

let saves = 0
for (let round = 1; round <= rounds; ++round) {
  const locker = spawn('sh', ['-c', process.env.DORVEX_BENCH_LOCK], { stdio: ['ignore', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    let seen = ''
    locker.stdout.on('data', (b) => { seen += b; if (seen.includes('locked')) resolve() })
    locker.on('exit', () => reject(new Error('the lock holder ended before it held the lock')))
  })
  const released = new Promise((r) => locker.on('exit', r))
  const lockedAt = performance.now()
  const waiters = []
  for (let i = 0; i < waiting; ++i) {
    waiters.push(kind === 'sqlite'
      ? call('ai/gateway/proxy/save', { name: `bench-${++saves}`, host: 'proxy.example.com', port: 8080 })
      : call('ai-applications/code-review/project/page', {}))
  }
  const settled = Promise.allSettled(waiters)
  let most = threads()
  const sampler = setInterval(() => { most = Math.max(most, threads()) }, 100)
  await new Promise((r) => setTimeout(r, 1000))
  // At once, as probes and operators arrive independently.
  const [healthz, providerPage, signInMs, relayMs, relaySpendLimit] = await Promise.all([
    timed(() => fetchOk('healthz')),
    timed(() => gateway('provider/page', { page: 1, pageSize: 10 })),
    timed(() => signIn(base)),
    timed(() => relay(plain)),
    timed(() => relay(limited)),
  ])
  const figures = { healthz, providerPage, signIn: signInMs, relay: relayMs, relaySpendLimit }
  const answers = await settled
  const waitedMs = performance.now() - lockedAt
  await released
  clearInterval(sampler)
  const failed = answers.filter((a) => a.status === 'rejected')
  console.log(JSON.stringify({
    round, waiting, ...figures,
    waitingAnswered: answers.length - failed.length,
    waitingRefused: failed.length ? `${failed.length} (${failed[0].reason.message})` : 0,
    lastWaitingAnsweredMs: Math.round(waitedMs),
    threadsAtMost: most,
  }))
}
upstream.close()
