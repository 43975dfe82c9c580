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

dir="$(mktemp -d "${TMPDIR:-/tmp}/dorvex-review-intake.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
rand() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

cat >"$dir/logger.json" <<'EOF'
{"level":"info","encoding":"json","outputPaths":["stdout","./logs/dorvex.log"],
 "encoderConfig":{"messageKey":"message","levelKey":"level","timeKey":"time","levelEncoder":"lowercase","timeEncoder":"iso8601"}}
EOF
cat >"$dir/config.yaml" <<EOF
system:
  port: 0
  node: 1
  session-cron: "*/5 * * * *"
jwt:
  signing-key: "$(rand 32)"
  expires-time: 30
database:
  db-type: sqlite
  sqlite-path: "$dir/dorvex.db${BENCH_SQLITE_OPTIONS:-}"
ai:
  encryption-key: "$(rand 32)"
code-review:
  queue-size: $((BODIES * 2))
  workspace-root: "$dir/workspaces"
EOF
export DORVEX_TEST_CAPTCHA_ANSWER=BENCH DORVEX_ADMIN_PASSWORD="Adm-$(rand 6)"
(cd "$dir" && exec "$BIN" -c config.yaml >server.out 2>server.err) &
pid=$!
port=""
for _ in $(seq 300); do
  port="$(sed -n 's#.*is running, web client: http://[^:]*:\([0-9][0-9]*\).*#\1#p' "$dir/server.out" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "no start-up line" >&2; cat "$dir/server.out" "$dir/server.err" >&2; exit 1; }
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
