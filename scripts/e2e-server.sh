#!/usr/bin/env bash
# Browser tests against the real server: starts build/dorvex in a temporary
# directory (SQLite there, a port the system picks, a random signing key),
# runs the server scenarios of web/e2e against it, then stops it with SIGTERM
# and checks that it exited cleanly.
#   DORVEX_BINARY   server executable (default $DORVEX_BUILD_DIR/dorvex, build/dorvex)
#   DORVEX_KEEP_E2E_DIR=1 keeps the temporary directory for a look afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="${DORVEX_BINARY:-$BUILD_DIR/dorvex}"
OUT="${DORVEX_TEST_OUTPUT:-$ROOT/test-output}"
export DORVEX_TEST_OUTPUT="$OUT"
mkdir -p "$OUT"

if [ ! -x "$BIN" ]; then
  echo "e2e-server: no server executable at $BIN" >&2
  exit 1
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/dorvex-e2e-server.XXXXXX")"
pid=""
ilink_pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$ilink_pid" ]; then
    kill -TERM "$ilink_pid" 2>/dev/null || true
    wait "$ilink_pid" 2>/dev/null || true
  fi
  mkdir -p "$OUT/web-e2e"
  cp "$dir/server.out" "$dir/server.err" "$OUT/web-e2e/" 2>/dev/null || true
  cp "$dir/logs/dorvex.log" "$OUT/web-e2e/server-log.jsonl" 2>/dev/null || true
  if [ -z "${DORVEX_KEEP_E2E_DIR:-}" ]; then rm -rf "$dir"; else echo "e2e-server: kept $dir"; fi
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
  version: "1.0.0"
  context-path: ""
  session-cron: "*/5 * * * *"
  enable-swagger: true
  allow-origins: "*"
jwt:
  signing-key: "$(rand 32)"
  expires-time: 30
  check-ip: false
database:
  db-type: sqlite
  sqlite-path: "$dir/dorvex.db"
ai:
  encryption-key: "$(rand 32)"
EOF

# The sign-in seam: every captcha accepts this answer; the seeded
# administrator gets this password. The scenarios read both.
export DORVEX_TEST_CAPTCHA_ANSWER="${DORVEX_TEST_CAPTCHA_ANSWER:-K7QX}"
export DORVEX_ADMIN_PASSWORD="${DORVEX_ADMIN_PASSWORD:-Adm-$(rand 6)}"

# WeChat's iLink platform is a local fake (web/e2e/fake-ilink.mjs); the server
# reads its address at start, the WeChat bot scenario drives it.
(cd web && exec node e2e/fake-ilink.mjs >"$dir/fake-ilink.out" 2>&1) &
ilink_pid=$!
ilink_url=""
for _ in $(seq 1 100); do
  ilink_url="$(sed -n 's#^fake-ilink: \(http://[^ ]*\)$#\1#p' "$dir/fake-ilink.out" | head -n1)"
  [ -n "$ilink_url" ] && break
  sleep 0.1
done
if [ -z "$ilink_url" ]; then
  echo "e2e-server: the fake iLink platform did not start" >&2
  cat "$dir/fake-ilink.out" >&2 || true
  exit 1
fi
export DORVEX_WECHAT_BOT_ILINK_BASE_URL="$ilink_url" DORVEX_E2E_ILINK_URL="$ilink_url"

(cd "$dir" && exec "$BIN" -c config.yaml >server.out 2>server.err) &
pid=$!

port=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "e2e-server: the server ended during start-up" >&2
    cat "$dir/server.out" "$dir/server.err" >&2 || true
    exit 1
  fi
  port="$(sed -n 's#.*is running, web client: http://[^:]*:\([0-9][0-9]*\).*#\1#p' "$dir/server.out" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "e2e-server: no start-up line after 30 s" >&2
  cat "$dir/server.out" "$dir/server.err" >&2 || true
  exit 1
fi
base="http://127.0.0.1:$port/"
answered=""
for _ in $(seq 1 100); do
  if curl -fsS -o /dev/null --max-time 2 "$base"; then answered=1; break; fi
  sleep 0.1
done
if [ -z "$answered" ]; then
  echo "e2e-server: $base does not answer" >&2
  exit 1
fi
echo "e2e-server: server $pid on $base"

# The captcha "solver" of the key sign-in, which the seam makes trivial.
status=0
export DORVEX_E2E_CAPTCHA_SOLVER='cat >/dev/null; printf "%s" "$DORVEX_TEST_CAPTCHA_ANSWER"'

(cd web && node e2e/run.mjs "$base") || status=1

kill -TERM "$pid"
rc=0
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "e2e-server: the server did not stop within 15 s of SIGTERM" >&2
  status=1
else
  wait "$pid" || rc=$?
  pid=""
  if [ "$rc" -ne 0 ]; then
    echo "e2e-server: the server exited with status $rc after SIGTERM" >&2
    cat "$dir/server.err" >&2 || true
    status=1
  fi
fi
exit $status
