// Prepares bench/relay.sh's run of the release server (DORVEX_BENCH_RELEASE):
// signs in as the seeded administrator and sets up, through the
// administration API, what the bench gateway makes in its database: one
// provider of the compatible protocol on the fake upstream, one channel
// with a price for the model "bench", one account, and one key bound to the
// channel with a per-minute limit far above any run (the API gives a key
// without one 60).
//   node bench/relay-release.mjs <base URL> <upstream URL>
// Prints the key.
import { addBenchRoute, signIn } from './admin-session.mjs'

const [base, upstream] = process.argv.slice(2)
const newKey = await addBenchRoute(await signIn(base), upstream)
process.stdout.write((await newKey()) + '\n')
