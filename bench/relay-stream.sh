#!/usr/bin/env bash
# Streamed chat completions through the gateway versus straight to the fake
# upstream: time to first byte and first event, each chunk's delay on the way,
# and the gateway's resident memory with many streams open. The fake runs in a
# process of its own, so the memory measured is the gateway's.
# Needs a build with the benchmarks: bash scripts/build.sh -DDORVEX_BUILD_BENCH=ON
#   bench/relay-stream.sh [streams for the latency runs, default "1 100"] [streams held open, default "1000 5000"]
# Each list is run in turn; the gateway's resident memory and threads are read
# when it starts and again DORVEX_BENCH_SETTLE seconds (default 60) after the
# last stream. DORVEX_BENCH_ENV: extra environment for the gateway (allocator
# settings to try, as in bench/hostile-bodies.sh); DORVEX_BENCH_STRAIGHT=0 skips the
# open-stream runs straight to the fake. DORVEX_BENCH_FAULTS=1 counts the
# gateway's page faults over each latency run through it, by thread (perf).
# DORVEX_BENCH_SMAPS=1 reports, after the settle time, where the resident
# memory sits.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
LAT_STREAMS="${1:-1 100}"
OPEN_STREAMS="${2:-1000 5000}"
SETTLE="${DORVEX_BENCH_SETTLE:-60}"
CLIENT="$BUILD_DIR/bench/stream_bench"
FAKE="$BUILD_DIR/bench/stream_upstream"
TESTS="$BUILD_DIR/bench/relay_bench"
# DORVEX_BENCH_BIN: another gateway build (its relay_bench), so
# that two builds can be measured back to back with the same client and fake.
TESTS="${DORVEX_BENCH_BIN:-$TESTS}"
[ -x "$CLIENT" ] && [ -x "$FAKE" ] || { echo "no $CLIENT or $FAKE: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
# An open stream holds a socket at the client, two at the gateway (client and
# upstream) and one at the fake.
ulimit -n "$(ulimit -Hn)"
most=0; for n in $OPEN_STREAMS; do [ "$n" -gt "$most" ] && most=$n; done
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $(( most * 2 + 256 )) ]; then
  echo "warning: the descriptor limit $(ulimit -n) is too low for $most streams through the gateway" >&2
fi

tmp="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
wait_ports() { for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done; echo "no ports in $1" >&2; exit 1; }
status_of() { awk -v f="$2" '$1 == f { print $2 }' "/proc/$1/status"; }

"$FAKE" --ports-file "$tmp/up" >"$tmp/up.log" 2>&1 &
pids+=($!)
wait_ports "$tmp/up"
read -r UP <"$tmp/up"

env ${DORVEX_BENCH_ENV:-} DORVEX_BENCH_SECONDS=3600 DORVEX_BENCH_PORTS_FILE="$tmp/gw" DORVEX_BENCH_UPSTREAM="http://127.0.0.1:$UP" \
  "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeGateway' >"$tmp/gw.log" 2>&1 &
GW_PID=$!
pids+=($GW_PID)
wait_ports "$tmp/gw"
read -r GW _ <"$tmp/gw"
sleep 1
FRESH_KB=$(status_of "$GW_PID" VmRSS:)
echo "== gateway fresh: RSS $((FRESH_KB / 1024)) MB, $(status_of "$GW_PID" Threads:) threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

faults_start() {
  [ "${DORVEX_BENCH_FAULTS:-0}" = 0 ] && return
  perf stat --per-thread -e page-faults -p "$GW_PID" -o "$tmp/faults" 2>/dev/null &
  FAULTS_PID=$!
  sleep 0.3  # perf attached to every thread
}
faults_end() {
  [ "${DORVEX_BENCH_FAULTS:-0}" = 0 ] && return
  sleep 0.2
  kill -INT "$FAULTS_PID"; wait "$FAULTS_PID" || true
  # Lines "<thread name>-<tid> <count> page-faults"; workers summed.
  awk '$1 !~ /^#/ && NF >= 2 { n = $1; sub(/-[0-9]+$/, "", n); if (n ~ /^dv-worker/) n = "dv-worker (all)";
        c[n] += $2; t += $2 }
       END { printf "  page faults  %d:", t; for (k in c) if (c[k] > 0) printf " %s %d,", k, c[k]; print "" }' "$tmp/faults"
}

"$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams 4 --events 2 --interval-ms 1 --label warm-up >/dev/null
for n in $LAT_STREAMS; do
  echo "== latency: $n streams at once, 20 events 20 ms apart"
  "$CLIENT" --url "http://127.0.0.1:$UP" --streams "$n" --events 20 --interval-ms 20 --label "straight to the fake" || true
  faults_start
  "$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams "$n" --events 20 --interval-ms 20 --label "through the gateway" || true
  faults_end
done
for n in $OPEN_STREAMS; do
  echo "== open streams: $n at once, 30 events 1 s apart"
  [ "${DORVEX_BENCH_STRAIGHT:-1}" = 0 ] ||
    "$CLIENT" --url "http://127.0.0.1:$UP" --streams "$n" --events 30 --interval-ms 1000 --label "straight to the fake" || true
  "$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams "$n" --events 30 --interval-ms 1000 \
    --pid "$GW_PID" --label "through the gateway" || true
done
echo "== gateway $SETTLE s after the last stream"
sleep "$SETTLE"
KB=$(status_of "$GW_PID" VmRSS:)
echo "RSS $((KB / 1024)) MB (fresh $((FRESH_KB / 1024)) MB, ratio $(awk -v a="$KB" -v b="$FRESH_KB" 'BEGIN { printf "%.2f", a / b }')), $(status_of "$GW_PID" Threads:) threads"
# DORVEX_BENCH_SMAPS=1: where the resident memory sits, by kind of mapping.
[ "${DORVEX_BENCH_SMAPS:-0}" = 0 ] || python3 bench/smaps-summary.py "$GW_PID"
