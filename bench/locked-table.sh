#!/usr/bin/env bash
# One table locked by another session while 64 administration requests wait
# on it, on the release server (build/dorvex) with the default database
# pool: the milliseconds of the requests that need none of it meanwhile
# (bench/locked-table.mjs). PostgreSQL: a psql session holds LOCK TABLE
# dv_review_project IN ACCESS EXCLUSIVE MODE (a migration, another
# instance's long transaction) while the code-review project page is asked
# for; SQLite: another process holds BEGIN IMMEDIATE (a backup, an
# operator's query) while proxies are saved. Each hold lasts
# DORVEX_BENCH_HOLD seconds (12).
#   bench/locked-table.sh [runs, default "sqlite postgres"]
# DORVEX_BINARY picks another server binary (an older build, to compare in
# one sitting), DORVEX_BENCH_WAITING the waiting requests (64),
# DORVEX_BENCH_ROUNDS the holds a run (2). The PostgreSQL of
# scripts/testdb.sh is started when DORVEX_TEST_PG_HOST is not set.
# Loopback only; a run takes about half a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-sqlite postgres}"
SERVER="${DORVEX_BINARY:-build/dorvex}"
case "$SERVER" in /*) ;; *) SERVER="$(pwd)/$SERVER" ;; esac
[ -x "$SERVER" ] || { echo "no server at $SERVER" >&2; exit 1; }
HOLD="${DORVEX_BENCH_HOLD:-12}"
WAITING="${DORVEX_BENCH_WAITING:-64}"
ROUNDS="${DORVEX_BENCH_ROUNDS:-2}"
# shellcheck source=server-lib.sh
source bench/server-lib.sh

tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  bench_server_kill "$server_pid"
  bench_pg_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

case "$RUNS" in *postgres*) bench_pg_start ;; esac

export DORVEX_TEST_CAPTCHA_ANSWER="K7QX"
export DORVEX_ADMIN_PASSWORD="Bench-$(bench_rand 6)"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
steal() { awk '$1 == "cpu" { print $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }

run() {
  local name="$1" dir="$tmp/$1" dbsection lock
  mkdir -p "$dir"
  case "$name" in
    sqlite)
      # No path: the default file (dorvex.db in the working directory) with
      # its default busy time-out of 30 s.
      dbsection="  db-type: sqlite"
      lock="python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute(\"BEGIN IMMEDIATE\")
print(\"locked\", flush=True)
time.sleep(float(sys.argv[2]))
c.execute(\"COMMIT\")' '$dir/dorvex.db' $HOLD" ;;
    postgres)
      local db="bench_$(bench_rand 4)"
      dbsection="$(bench_pg_database "$db")"
      lock="printf 'BEGIN;\nLOCK TABLE dv_review_project IN ACCESS EXCLUSIVE MODE;\n\\\\echo locked\nSELECT pg_sleep($HOLD);\nCOMMIT;\n' |
        PGPASSWORD='$DORVEX_TEST_PG_PASSWORD' psql -q -X -h '$DORVEX_TEST_PG_HOST' -p '$DORVEX_TEST_PG_PORT' -U '$DORVEX_TEST_PG_USER' -d '$db' -o /dev/null" ;;
    *) echo "unknown run $name" >&2; return 1 ;;
  esac
  bench_config "$dir" "$dbsection" '  context-path: ""'
  bench_server_start "$dir" "$SERVER"
  server_pid=$BENCH_SERVER_PID
  local port
  port="$(bench_server_port "$server_pid" "$dir/server.out" "$dir/server.err")" || return 1
  echo "== $name: $SERVER, load $(cut -d' ' -f1-3 /proc/loadavg)"
  local cpu0 s0 rc=0
  cpu0="$(cpu_ticks "$server_pid")"
  s0="$(steal)"
  DORVEX_BENCH_LOCK="$lock" DORVEX_BENCH_PID="$server_pid" \
    node bench/locked-table.mjs "http://127.0.0.1:$port/" "$name" "$WAITING" "$ROUNDS" || rc=$?
  local cpu1 s1
  cpu1="$(cpu_ticks "$server_pid")"
  s1="$(steal)"
  # shellcheck disable=SC2086
  set -- $s0 $s1
  echo "  server CPU $(( (cpu1 - cpu0) * 1000 / $(getconf CLK_TCK) )) ms over the run; steal $(awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { printf "%.1f", (d > b) ? 100 * (c - a) / (d - b) : 0 }') %; load $(cut -d' ' -f1-3 /proc/loadavg)"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  return $rc
}

status=0
for r in $RUNS; do run "$r" || status=1; done
exit $status
