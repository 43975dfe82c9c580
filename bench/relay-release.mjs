// Prepares bench/relay.sh's run of the release server (DORVEX_BENCH_RELEASE):
// signs in as the seeded administrator and sets up, through the
// administration API, what the bench gateway makes in its database: one
// provider of the compatible protocol on the fake upstream, one channel
// with a price for the model "bench", one account, and one key bound to the
// channel with a per-minute limit far above any run (the API gives a key
// without one 60).
//   node bench/relay-release.mjs <base URL> <upstream URL>
// Prints the key.
import { signIn } from './admin-session.mjs'

const [base, upstream] = process.argv.slice(2)
const call = await signIn(base)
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
const { token } = await gateway('token/save', { name: 'bench', channelId: channel.id, models: 'bench', rpm: 1000000000, tpm: 0, quotaAmount: 0, expireAt: 0, status: 1 })
process.stdout.write(token + '\n')
