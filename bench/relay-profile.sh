#!/usr/bin/env bash
# Where the gateway's time goes: bench/relay.sh with, for 3 s in the middle
# of its wrk run, perf record sampling the CPU (cpu-clock, call graphs; this
# VM has no hardware counters), then for 3 s perf stat counting system calls
# and context switches. Prints each figure a call and the top symbols.
#   bench/relay-profile.sh [connections, default 64]
# DORVEX_BENCH_BIN and DORVEX_BENCH_DB as for bench/relay.sh;
# DORVEX_BENCH_OUT keeps perf.data and the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
CONNS="${1:-64}"
BIN="$(realpath "${DORVEX_BENCH_BIN:-build/bench/relay_bench}")"
out="${DORVEX_BENCH_OUT:-$(mktemp -d)}"
mkdir -p "$out"
THREADS=4
[ "$CONNS" = 1 ] && THREADS=1
DORVEX_BENCH_NGINX=0 BENCH_THREADS=$THREADS DORVEX_BENCH_OUT="$out" DORVEX_BENCH_BIN="$BIN" \
  bench/relay.sh 14 "$CONNS" >"$out/run.txt" 2>&1 &
run=$!
# The warm-up (2 s) and the straight run (14 s) come first.
sleep 18
pid=$(pgrep -f "^$BIN --gtest_also_run_disabled_tests --gtest_filter=RelayBench.DISABLED_ServeGateway" | head -1)
perf record -e cpu-clock -g -o "$out/perf.data" -p "$pid" -- sleep 4 >/dev/null 2>&1 || true
perf stat -e 'context-switches,syscalls:sys_enter_*' -x, -o "$out/syscalls.txt" -p "$pid" -- sleep 3 >/dev/null 2>&1 || true
wait $run
rps=$(awk '/Requests\/sec/ {print $2}' "$out/gateway.txt")
echo "gateway at c=$CONNS: $rps req/s"
echo "a call (over 3 s):"
awk -F, -v calls="$(awk -v r="$rps" 'BEGIN {print r * 3}')" '
  $1 + 0 > 0 { name = $3; sub("syscalls:sys_enter_", "", name); printf "  %-20s %.2f\n", name, $1 / calls; if (name != "context-switches") total += $1 }
  END { printf "  %-20s %.2f\n", "all-system-calls", total / calls }' "$out/syscalls.txt" | sort -k2 -rn | head -16
echo "top symbols (self):"
perf report -i "$out/perf.data" --no-children --sort dso,sym --percent-limit 1 --stdio 2>/dev/null |
  grep -E '^ +[0-9.]+%' | head -25
echo "by thread:"
perf report -i "$out/perf.data" --no-children --sort comm --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -10
