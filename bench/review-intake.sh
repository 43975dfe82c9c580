#!/usr/bin/env bash
# Code review webhook intake against the real server (build/dorvex, Release):
# one GitHub project on SQLite in a temporary directory, the queue larger
# than the number of requests, then wrk with bench/review-intake.lua, first
# with a body of its own per request (each a new task), then one body under
# one delivery ID (the duplicate path). Needs a build, node and wrk.
#   bench/review-intake.sh [seconds per run, default 10] [connections, default 32] [bodies, default 200000]
# BENCH_THREADS: wrk threads (default 4). DORVEX_BINARY: another server.
# BENCH_SQLITE_OPTIONS: appended to the database path (e.g.
# "?_synchronous=NORMAL"). The server's CPU time over each run is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
DURATION="${1:-10}"
CONNS="${2:-32}"
BODIES="${3:-200000}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="${DORVEX_BINARY:-$BUILD_DIR/dorvex}"
BIN="$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")"
# shellcheck source=server-lib.sh
source bench/server-lib.sh

dir="$(mktemp -d "${TMPDIR:-/tmp}/dorvex-review-intake.XXXXXX")"
pid=""
cleanup() {
  bench_server_kill "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT

bench_config "$dir" "  db-type: sqlite
  sqlite-path: \"$dir/dorvex.db${BENCH_SQLITE_OPTIONS:-}\"" '  session-cron: "*/5 * * * *"' "code-review:
  queue-size: $((BODIES * 2))
  workspace-root: \"$dir/workspaces\""
export DORVEX_TEST_CAPTCHA_ANSWER=BENCH DORVEX_ADMIN_PASSWORD="Adm-$(bench_rand 6)"
bench_server_start "$dir" "$BIN"
pid=$BENCH_SERVER_PID
port="$(bench_server_port "$pid" "$dir/server.out" "$dir/server.err")" || exit 1
base="http://127.0.0.1:$port/"

path="$(node bench/review-intake.mjs "$base" "$BODIES" "$dir/bodies.txt")"
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # clock ticks, user + system
tasks() { sqlite3 "$dir/dorvex.db" "SELECT status, count(*) FROM dv_review_task GROUP BY status" | tr '\n' ' '; }

echo "== new tasks ($BODIES bodies, load $(cut -d' ' -f1-3 /proc/loadavg))"
c0=$(cpu)
BENCH_BODIES="$dir/bodies.txt" BENCH_PATH="$path" BENCH_THREADS="$THREADS" \
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s bench/review-intake.lua "$base"
echo "server CPU: $(( ($(cpu) - c0) * 100 / $(getconf CLK_TCK) / DURATION ))% of one core"
echo "tasks by status: $(tasks)"

echo "== one body, one delivery ID (load $(cut -d' ' -f1-3 /proc/loadavg))"
c0=$(cpu)
BENCH_BODIES="$dir/bodies.txt" BENCH_PATH="$path" BENCH_THREADS="$THREADS" BENCH_DELIVERY="bench-delivery-1" \
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s bench/review-intake.lua "$base"
echo "server CPU: $(( ($(cpu) - c0) * 100 / $(getconf CLK_TCK) / DURATION ))% of one core"
echo "tasks by status: $(tasks)"

kill -TERM "$pid"
wait "$pid" || true
pid=""
