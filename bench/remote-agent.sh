#!/usr/bin/env bash
# The remote agent under load: the real server (build/dorvex) on a fresh
# SQLite file and on a fresh database of the PostgreSQL that
# scripts/testdb.sh starts, driven by build/bench/remote_agent_bench (1,000
# fake agents registering, heartbeating and long-polling, event and message
# streams, administration traffic), which ends each run with SIGTERM and
# times the server's exit. "postgres-2" runs a second server on the same
# database, which takes the administrator's sends while the agents poll the
# first: its dispatches are found by the first one's claim tick.
# Needs a build with the benchmarks: bash scripts/build.sh -DDORVEX_BUILD_BENCH=ON
#   bench/remote-agent.sh [runs, default "sqlite postgres postgres-2"]
# "postgres-10" is PostgreSQL with database.max-open-conns 10 (the default is
# 100). The PostgreSQL of scripts/testdb.sh is started when DORVEX_TEST_PG_HOST
# is not set. DORVEX_BENCH_SQLITE_OPTIONS is appended to the SQLite path
# (e.g. "?_synchronous=NORMAL"). DORVEX_BENCH_ARGS adds options to the client (see the first
# comment of bench/remote_agent_bench.cpp), e.g. "--agents 200 --turns-seconds 10".
# DORVEX_BINARY and DORVEX_BENCH_CLIENT pick other binaries (e.g. an older
# build, to compare in one session). DORVEX_BENCH_PROBE=FILE runs
# build/bench/oversleep_probe in its own session beside each run, its late
# wake-ups into FILE (with "--slow-ms N" in DORVEX_BENCH_ARGS the client
# prints its slow answers with their times, to line the two up).
# DORVEX_BENCH_SMAPS_DIR=DIR keeps the server's /proc/PID/smaps from just
# before and just after the polls open there, as RUN-before-polls.smaps and
# RUN-polls.smaps: bench/smaps-summary.py --diff A B 1000 shows what a poll
# costs by kind of mapping. DORVEX_BENCH_THREADS=1 samples each server's
# threads by name every 0.2 s (bench/threads-by-name.py) and prints, after
# the run, the most seen at once, of each name, and what they sat in.
# DORVEX_BENCH_PG_LOCKS="EVERY HOLD" (PostgreSQL runs) has a third session
# lock the conversation, message and command tables against writes for HOLD
# seconds every EVERY seconds, as a send's transaction on another instance
# holds its rows, but wider: the server's writers wait meanwhile;
# "EVERY HOLD all" also locks the agents' table against reads, so that every
# request of the turns waits (a migration or a long transaction elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
RUNS="${1:-sqlite postgres postgres-2}"
SERVER="${DORVEX_BINARY:-$BUILD_DIR/dorvex}"
CLIENT="${DORVEX_BENCH_CLIENT:-$BUILD_DIR/bench/remote_agent_bench}"
[ -x "$CLIENT" ] || { echo "no $CLIENT: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "no server at $SERVER" >&2; exit 1; }
# 10,000 agents hold a poll's connection each at the client and at the
# server, 4,000 polls of one agent as many more.
ulimit -n "$(ulimit -Hn)"
# shellcheck source=server-lib.sh
source bench/server-lib.sh

tmp="$(mktemp -d)"
server_pid=""
second_pid=""
probe_pid=""
cleanup() {
  bench_server_kill "$server_pid"
  bench_server_kill "$second_pid"
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  bench_pg_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ -n "${DORVEX_BENCH_PROBE:-}" ]; then
  setsid "$BUILD_DIR/bench/oversleep_probe" >>"$DORVEX_BENCH_PROBE" &
  probe_pid=$!
fi

case "$RUNS" in *postgres*) bench_pg_start ;; esac

export DORVEX_TEST_CAPTCHA_ANSWER="K7QX"
export DORVEX_ADMIN_PASSWORD="Bench-$(bench_rand 6)"

run() {
  local name="$1" dir="$tmp/$1" conns=100 dbsection
  mkdir -p "$dir"
  case "$name" in
    sqlite)
      dbsection="  db-type: sqlite
  sqlite-path: \"$dir/dorvex.db${DORVEX_BENCH_SQLITE_OPTIONS:-}\"" ;;
    postgres*)
      [ "$name" = postgres-10 ] && conns=10
      [ "$name" = postgres-2 ] && mkdir -p "$dir/second"
      local db="bench_$(bench_rand 4)"
      dbsection="$(bench_pg_database "$db")" ;;
    *) echo "unknown run $name" >&2; return 1 ;;
  esac
  bench_config "$dir" "$dbsection
  max-open-conns: $conns" '  context-path: ""'
  bench_server_start "$dir" "$SERVER"
  server_pid=$BENCH_SERVER_PID
  local port second_args=""
  port="$(bench_server_port "$server_pid" "$dir/server.out" "$dir/server.err")" || return 1
  if [ -d "$dir/second" ]; then
    # Its own node number: the two make IDs on one database.
    sed 's/^  node: 1$/  node: 2/' "$dir/config.yaml" >"$dir/second/config.yaml"
    cp "$dir/logger.json" "$dir/second/"
    bench_server_start "$dir/second" "$SERVER"
    second_pid=$BENCH_SERVER_PID
    local port2
    port2="$(bench_server_port "$second_pid" "$dir/second/server.out" "$dir/second/server.err")" || return 1
    second_args="--send-url http://127.0.0.1:$port2"
  fi
  local samplers=() locker=""
  if [ -n "${DORVEX_BENCH_PG_LOCKS:-}" ] && [ -n "${db:-}" ]; then
    local every hold scope tables="dv_remote_agent_conversation, dv_remote_agent_message, dv_remote_agent_command"
    read -r every hold scope <<<"$DORVEX_BENCH_PG_LOCKS"
    local locks="LOCK TABLE $tables IN EXCLUSIVE MODE;"
    [ "${scope:-}" = all ] && locks="$locks LOCK TABLE dv_remote_agent IN ACCESS EXCLUSIVE MODE;"
    (while kill -0 "$server_pid" 2>/dev/null; do
      sleep "$every"
      PGPASSWORD="$DORVEX_TEST_PG_PASSWORD" psql -q -h "$DORVEX_TEST_PG_HOST" -p "$DORVEX_TEST_PG_PORT" \
        -U "$DORVEX_TEST_PG_USER" -d "$db" -c "BEGIN; $locks SELECT pg_sleep($hold); COMMIT;" \
        >/dev/null 2>&1 || true
    done) &
    locker=$!
  fi
  if [ -n "${DORVEX_BENCH_THREADS:-}" ]; then
    bench/threads-by-name.py "$server_pid" "the polled server" >"$dir/threads.txt" &
    samplers+=($!)
    if [ -n "$second_pid" ]; then
      bench/threads-by-name.py "$second_pid" "the sending server" >"$dir/second/threads.txt" &
      samplers+=($!)
    fi
  fi
  echo "== $name (max-open-conns $conns): load $(cut -d' ' -f1-3 /proc/loadavg), server RSS $(awk '$1 == "VmRSS:" { print int($2 / 1024) }' "/proc/$server_pid/status") MB"
  local rc=0
  # shellcheck disable=SC2086
  "$CLIENT" --url "http://127.0.0.1:$port" --password "$DORVEX_ADMIN_PASSWORD" --captcha "$DORVEX_TEST_CAPTCHA_ANSWER" \
    --pid "$server_pid" --label "$name" $second_args ${DORVEX_BENCH_ARGS:-} || rc=$?
  if [ -n "$second_pid" ]; then
    kill -TERM "$second_pid" 2>/dev/null || true
    wait "$second_pid" || true
    second_pid=""
  fi
  # The client sends SIGTERM itself; after a failure before that, stop here.
  kill -0 "$server_pid" 2>/dev/null && kill -TERM "$server_pid"
  local exit_rc=0
  wait "$server_pid" || exit_rc=$?
  server_pid=""
  echo "  server exit status $exit_rc; load $(cut -d' ' -f1-3 /proc/loadavg)"
  [ -n "$locker" ] && { kill "$locker" 2>/dev/null; wait "$locker" 2>/dev/null || true; }
  if [ ${#samplers[@]} -gt 0 ]; then
    wait "${samplers[@]}" || true
    cat "$dir/threads.txt"
    [ -f "$dir/second/threads.txt" ] && cat "$dir/second/threads.txt"
  fi
  if [ "$exit_rc" -ne 0 ]; then tail -n 20 "$dir/server.err" >&2; fi
  grep -c '"level":"error"' "$dir/logs/dorvex.log" 2>/dev/null | sed 's/^/  error lines in the server log: /' || true
  return $rc
}

status=0
for r in $RUNS; do run "$r" || status=1; done
exit $status
