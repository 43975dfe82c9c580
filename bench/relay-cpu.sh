#!/usr/bin/env bash
# The gateway's CPU a call: bench/relay.sh with perf stat on the gateway for
# 3 s in the middle of its wrk run (task-clock, context switches and page
# faults, each divided by the calls answered in that time). Run it under the
# bench lock.
#   bench/relay-cpu.sh [connections, default 64]
# DORVEX_BENCH_DB and DORVEX_BENCH_BIN as for bench/relay.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
CONNS="${1:-64}"
BIN="${DORVEX_BENCH_BIN:-build/bench/relay_bench}"
BIN="$(realpath "$BIN")"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
THREADS=4
[ "$CONNS" = 1 ] && THREADS=1
DORVEX_BENCH_NGINX=0 BENCH_THREADS=$THREADS DORVEX_BENCH_OUT="$out" DORVEX_BENCH_BIN="$BIN" bench/relay.sh 6 "$CONNS" >"$out/run.txt" 2>&1 &
run=$!
# The warm-up (2 s) and the straight run (6 s) come first.
sleep 10.5
pid=$(pgrep -f "^$BIN --gtest_also_run_disabled_tests --gtest_filter=RelayBench.DISABLED_ServeGateway" | head -1)
# Each thread's CPU over the same 3 s, by name, from /proc (user + system
# ticks): the call-log writer's share is the one that matters.
threads() { cat /proc/"$pid"/task/*/stat 2>/dev/null | awk '{o = index($0, "("); c = index($0, ") "); split(substr($0, c + 2), f, " "); print substr($0, o + 1, c - o - 1), f[12] + f[13]}'; }
threads >"$out/threads0.txt"
perf stat -e task-clock,context-switches,page-faults -x, -o "$out/stat.txt" -p "$pid" -- sleep 3 >/dev/null 2>&1
threads >"$out/threads1.txt"
wait $run
cat "$out/run.txt"
rps=$(awk '/Requests\/sec/ {print $2}' "$out/gateway.txt")
awk -F, -v rps="$rps" '
  /task-clock/ {tc = $1} /context-switches/ {cs = $1} /page-faults/ {pf = $1}
  END {calls = rps * 3; printf "gateway: %.2f CPUs, %.0f us CPU a call, %.2f context switches a call, %.2f page faults a call\n", tc / 3000, tc * 1000 / calls, cs / calls, pf / calls}' "$out/stat.txt"
awk 'NR == FNR {before[$1] += $2; next} {after[$1] += $2}
  END {for (n in after) {d = after[n] - before[n]; total += d; share[n] = d}
       line = "threads (share of the gateway'"'"'s CPU):"
       for (n in share) if (share[n] > 0) line = line sprintf(" %s %.1f%%", n, 100 * share[n] / total)
       print line}' "$out/threads0.txt" "$out/threads1.txt"
