#!/usr/bin/env bash
# Streamed chat completions through the gateway versus straight to the fake
# upstream: time to first byte and first event, each chunk's delay on the way,
# and the gateway's resident memory with many streams open. The fake runs in a
# process of its own, so the memory measured is the gateway's.
# Needs a build with the benchmarks: bash scripts/build.sh -DDORVEX_BUILD_BENCH=ON
#   bench/relay-stream.sh [streams for the latency runs, default 50] [streams held open, default 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
LAT_STREAMS="${1:-50}"
OPEN_STREAMS="${2:-1000}"
CLIENT="$BUILD_DIR/bench/stream_bench"
TESTS="$BUILD_DIR/dorvex_tests"
[ -x "$CLIENT" ] || { echo "no $CLIENT: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
# An open stream holds a socket at the client and four descriptors at the
# gateway (client, upstream, the HTTP client's wake-up pair).
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $(( OPEN_STREAMS * 5 + 1024 )) ]; then
  echo "the descriptor limit $(ulimit -n) is too low for $OPEN_STREAMS streams" >&2; exit 1
fi

tmp="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
wait_ports() { for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done; echo "no ports in $1" >&2; exit 1; }

DORVEX_BENCH_SECONDS=3600 DORVEX_BENCH_PORTS_FILE="$tmp/up" \
  "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeUpstream' >"$tmp/up.log" 2>&1 &
pids+=($!)
wait_ports "$tmp/up"
read -r UP <"$tmp/up"

DORVEX_BENCH_SECONDS=3600 DORVEX_BENCH_PORTS_FILE="$tmp/gw" DORVEX_BENCH_UPSTREAM="http://127.0.0.1:$UP" \
  "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeGateway' >"$tmp/gw.log" 2>&1 &
GW_PID=$!
pids+=($GW_PID)
wait_ports "$tmp/gw"
read -r GW _ <"$tmp/gw"

"$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams 4 --events 2 --interval-ms 1 --label warm-up >/dev/null
echo "== latency: $LAT_STREAMS streams at once, 20 events 50 ms apart"
"$CLIENT" --url "http://127.0.0.1:$UP" --streams "$LAT_STREAMS" --events 20 --interval-ms 50 --label "straight to the fake"
"$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams "$LAT_STREAMS" --events 20 --interval-ms 50 --label "through the gateway"
echo "== memory: $OPEN_STREAMS streams open at once, 30 events 1 s apart"
"$CLIENT" --url "http://127.0.0.1:$UP" --streams "$OPEN_STREAMS" --events 30 --interval-ms 1000 --label "straight to the fake"
"$CLIENT" --url "http://127.0.0.1:$GW" --key sk-bench-key --streams "$OPEN_STREAMS" --events 30 --interval-ms 1000 \
  --pid "$GW_PID" --label "through the gateway"
