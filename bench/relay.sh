#!/usr/bin/env bash
# Requests per second and latency through the gateway versus straight to the
# fake upstream behind it. Needs a build (scripts/build.sh) and wrk.
#   bench/relay.sh [seconds per run, default 15] [connections, default 64]
# DORVEX_BENCH_DB=postgres runs the gateway on a fresh database of the
# server that scripts/testdb.sh starts (source it and run testdb_start first);
# DORVEX_BENCH_BIN picks another server binary (default: the bench build's
# relay_bench); DORVEX_BENCH_FAKE=suite picks the test
# suite's fake upstream in place of the bench build's epoll one. The wrk
# outputs and the gateway's log go to a directory of the run's own
# (DORVEX_BENCH_OUT keeps them), so that runs started side by side never read
# each other's figures.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-15}"
CONNS="${2:-64}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
# The bench build's load servers (cmake -DDORVEX_BUILD_BENCH=ON).
SERVERS="$BUILD_DIR/bench/relay_bench"
[ -x "$SERVERS" ] || { echo "no $SERVERS: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
tmp="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
OUT="${DORVEX_BENCH_OUT:-$tmp}"
mkdir -p "$OUT"
wait_ports() { for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done; echo "no ports in $1" >&2; exit 1; }
# The fake upstream runs in a process of its own, so that the gateway's CPU
# is its own: the bench build's epoll fake (DORVEX_BENCH_FAKE_THREADS loops,
# default 2), or with DORVEX_BENCH_FAKE=suite (or without the epoll fake) the
# test suite's fake, a thread per connection, whose own tail is far longer.
FAKE="$BUILD_DIR/bench/stream_upstream"
if [ "${DORVEX_BENCH_FAKE:-epoll}" != suite ] && [ -x "$FAKE" ]; then
  "$FAKE" --threads "${DORVEX_BENCH_FAKE_THREADS:-2}" --ports-file "$tmp/up" >"$tmp/up.log" 2>&1 &
  echo "fake upstream: epoll, ${DORVEX_BENCH_FAKE_THREADS:-2} loops"
else
  DORVEX_BENCH_SECONDS=$((DURATION * 2 + 30)) DORVEX_BENCH_PORTS_FILE="$tmp/up" \
    "$SERVERS" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeUpstream' >"$tmp/up.log" 2>&1 &
  echo "fake upstream: the test suite's, a thread per connection"
fi
pids+=($!)
wait_ports "$tmp/up"
read -r UP <"$tmp/up"
# DORVEX_BENCH_ENV: extra environment for the gateway (an allocator to try).
# shellcheck disable=SC2086
env ${DORVEX_BENCH_ENV:-} DORVEX_BENCH_SECONDS=$((DURATION * 2 + 30)) DORVEX_BENCH_PORTS_FILE="$tmp/gw" \
  DORVEX_BENCH_UPSTREAM="http://127.0.0.1:$UP" \
  "${DORVEX_BENCH_BIN:-$SERVERS}" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeGateway' >"$OUT/server.log" 2>&1 &
SERVER=$!
pids+=($SERVER)
wait_ports "$tmp/gw"
read -r GW _ <"$tmp/gw"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run() {  # name url key
  echo "== $1"
  BENCH_KEY="$3" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s bench/chat.lua "$2" | tee "$OUT/$1.txt"
}
BENCH_KEY= wrk -t2 -c8 -d2s -s bench/chat.lua "http://127.0.0.1:$GW" >/dev/null  # warm the route cache
run upstream "http://127.0.0.1:$UP" ""
# DORVEX_BENCH_SIGTERM_AT=<seconds>: the gateway is sent SIGTERM that far
# into its run, as a server being stopped under load; its account at the end
# must still match the answers wrk received.
if [ -n "${DORVEX_BENCH_SIGTERM_AT:-}" ]; then (sleep "$DORVEX_BENCH_SIGTERM_AT"; kill -TERM $SERVER 2>/dev/null) & fi
run gateway "http://127.0.0.1:$GW" "sk-bench-key"

bad() { awk '/Non-2xx/ {print $5}' "$OUT/$1.txt"; }
rps() { awk '/Requests\/sec/ {print $2}' "$OUT/$1.txt"; }
p50() { awk '/ 50%/ {print $2}' "$OUT/$1.txt"; }
p99() { awk '/ 99%/ {print $2}' "$OUT/$1.txt"; }
echo
printf 'straight to the fake upstream: %s req/s, p50 %s, p99 %s, non-2xx %s\n' "$(rps upstream)" "$(p50 upstream)" "$(p99 upstream)" "$(bad upstream)"
printf 'through the gateway:           %s req/s, p50 %s, p99 %s, non-2xx %s\n' "$(rps gateway)" "$(p50 gateway)" "$(p99 gateway)" "$(bad gateway)"
awk '/requests in/ {n = $1} /Non-2xx/ {bad = $5} END {printf "answered through the gateway (2xx): %d\n", n - bad}' "$OUT/gateway.txt"
awk -v g="$(rps gateway)" -v u="$(rps upstream)" 'BEGIN { printf "gateway / upstream: %.2f\n", g / u }'
# The server's own account of the run: key counters and stored call logs.
kill -TERM $SERVER 2>/dev/null || true
wait $SERVER 2>/dev/null || true
grep -A1 'key success count' "$OUT/server.log" || true
