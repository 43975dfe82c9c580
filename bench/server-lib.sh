# shellcheck shell=bash
# Sourced by the bench scripts that run a release server (build/dorvex) in a
# directory of its own: a fresh database on the PostgreSQL of
# scripts/testdb.sh, logger.json and config.yaml, the start, and the port the
# server reports (it listens on port 0).

BENCH_LIB_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_STARTED_DB=""
# shellcheck disable=SC2034  # read by the scripts that source this
BENCH_SERVER_PID=""

# $1 random bytes, in hex.
bench_rand() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# Starts the PostgreSQL (and MariaDB) of scripts/testdb.sh unless
# DORVEX_TEST_PG_HOST names a server already; bench_pg_stop stops only that.
bench_pg_start() {
  [ -z "${DORVEX_TEST_PG_HOST:-}" ] || return 0
  # shellcheck source=../scripts/testdb.sh
  source "$BENCH_LIB_ROOT/scripts/testdb.sh"
  testdb_start
  BENCH_STARTED_DB=1
}

bench_pg_stop() {
  if [ -n "$BENCH_STARTED_DB" ]; then testdb_stop; fi
}

# Creates database $1 on that server and prints the database section of a
# config.yaml for it.
bench_pg_database() {
  PGPASSWORD="$DORVEX_TEST_PG_PASSWORD" "${TESTDB_PG_BIN:-/usr/lib/postgresql/15/bin}/createdb" \
    -h "$DORVEX_TEST_PG_HOST" -p "$DORVEX_TEST_PG_PORT" -U "$DORVEX_TEST_PG_USER" "$1" || return
  printf '%s\n' "  db-type: postgres" \
    "  host: \"$DORVEX_TEST_PG_HOST\"" \
    "  port: \"$DORVEX_TEST_PG_PORT\"" \
    "  db-name: \"$1\"" \
    "  username: \"$DORVEX_TEST_PG_USER\"" \
    "  password: '$DORVEX_TEST_PG_PASSWORD'"
}

# Writes logger.json and config.yaml into directory $1, with fresh keys: $2 is
# the database section, the lines of $3 (if any) end the system section, and
# those of $4 follow the ai one.
bench_config() {
  local dir="$1" database="$2" system="${3:-}" rest="${4:-}"
  cat >"$dir/logger.json" <<'EOF'
{"level":"info","encoding":"json","outputPaths":["stdout","./logs/dorvex.log"],
 "encoderConfig":{"messageKey":"message","levelKey":"level","timeKey":"time","levelEncoder":"lowercase","timeEncoder":"iso8601"}}
EOF
  {
    printf 'system:\n  port: 0\n  node: 1\n'
    if [ -n "$system" ]; then printf '%s\n' "$system"; fi
    printf 'jwt:\n  signing-key: "%s"\n  expires-time: 30\n' "$(bench_rand 32)"
    printf 'database:\n%s\n' "$database"
    printf 'ai:\n  encryption-key: "%s"\n' "$(bench_rand 32)"
    if [ -n "$rest" ]; then printf '%s\n' "$rest"; fi
  } >"$dir/config.yaml"
}

# Starts server binary $2 in directory $1 on its config.yaml, with the
# NAME=VALUE environment after $3; its standard output and error go to
# server.out and server.err there, or both to file $3 when that is not empty.
# BENCH_SERVER_PID is its PID: call it in the script's own shell, not in
# $(...), so that the server is the script's child to wait for.
bench_server_start() {
  local dir="$1" bin="$2" log="${3:-}"
  shift 2
  [ $# -eq 0 ] || shift
  if [ -n "$log" ]; then
    (cd "$dir" && exec env "$@" "$bin" -c config.yaml >"$log" 2>&1) &
  else
    (cd "$dir" && exec env "$@" "$bin" -c config.yaml >server.out 2>server.err) &
  fi
  # shellcheck disable=SC2034
  BENCH_SERVER_PID=$!
}

# Prints the port that server $1 reports in its output file $2 once it has
# started (up to 30 s). When it exits first or the time runs out, it says so
# on stderr with files $2... and fails.
bench_server_port() {
  local pid="$1" out="$2" port=""
  shift
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || { echo "the server exited before its start-up line" >&2; cat "$@" >&2; return 1; }
    port="$(sed -n 's#.*is running, web client: http://[^:]*:\([0-9][0-9]*\).*#\1#p' "$out" 2>/dev/null | head -n1)"
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "no start-up line" >&2
  cat "$@" >&2
  return 1
}

# Kills server $1 (a PID or empty) if it still runs: for an exit trap.
bench_server_kill() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill -KILL "$1" 2>/dev/null || true; fi
}
