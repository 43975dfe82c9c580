#!/usr/bin/env bash
# Hostile bodies against the bench gateway (SQLite, a local fake upstream) and
# the gateway's resident memory before, at the peak and after each run; see
# bench/hostile-bodies.py. Needs a build with -DDORVEX_BUILD_BENCH=ON.
#   bench/hostile-bodies.sh [mutated bodies, default 20000] [settle seconds, default 60]
# Extra environment for the gateway (allocator settings to try): DORVEX_BENCH_ENV,
# e.g. DORVEX_BENCH_ENV="MALLOC_CONF=dirty_decay_ms:5000";
# DORVEX_BENCH_BIN: the gateway from another build, to compare two back to back.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
SERVERS="$BUILD_DIR/bench/relay_bench"
[ -x "$SERVERS" ] || { echo "no $SERVERS: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
# DORVEX_BENCH_BIN: another gateway build (its relay_bench) for
# the gateway; the fake upstream stays this build's.
GATEWAY="${DORVEX_BENCH_BIN:-$SERVERS}"
tmp="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
wait_ports() { for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done; echo "no ports in $1" >&2; exit 1; }
# The fake upstream keeps every request it got: it runs in a process of its
# own, so the memory read is the gateway's.
DORVEX_BENCH_SECONDS=3600 DORVEX_BENCH_PORTS_FILE="$tmp/up" \
  "$SERVERS" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeUpstream' >"$tmp/up.log" 2>&1 &
pids+=($!)
wait_ports "$tmp/up"
read -r UP <"$tmp/up"
# shellcheck disable=SC2086
env ${DORVEX_BENCH_ENV:-} DORVEX_BENCH_SECONDS=3600 DORVEX_BENCH_PORTS_FILE="$tmp/gw" DORVEX_BENCH_UPSTREAM="http://127.0.0.1:$UP" \
  "$GATEWAY" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeGateway' >"$tmp/gw.log" 2>&1 &
GW_PID=$!
pids+=($GW_PID)
wait_ports "$tmp/gw"
read -r GW _ <"$tmp/gw"
sleep 1
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/hostile-bodies.py "$GW" "$GW_PID" "${1:-20000}" "${2:-60}"
# DORVEX_BENCH_SMAPS=1: where the resident memory sits, by kind of mapping.
[ "${DORVEX_BENCH_SMAPS:-0}" = 0 ] || python3 bench/smaps-summary.py "$GW_PID"
