# Sourced by scripts/test.sh: starts a throw-away PostgreSQL 15 and MariaDB on
# loopback, each in its own temporary data directory on a free port, and
# exports their connection settings for the test binary:
#
#   DORVEX_TEST_PG_HOST / _PORT / _USER / _PASSWORD / _DB
#   DORVEX_TEST_MYSQL_HOST / _PORT / _USER / _PASSWORD / _DB
#   DORVEX_TEST_PG_CTL: a script that stops ("stop") or starts ("start") the
#   PostgreSQL server, for tests of a database outage
#
# testdb_stop stops both and removes the directories. A server that does not
# come up is reported loudly; under CI=true that fails the run.

TESTDB_DIR=""
TESTDB_PG_BIN="${TESTDB_PG_BIN:-/usr/lib/postgresql/15/bin}"
# A password with characters that a naive connection string would mangle.
TESTDB_PASSWORD="${TESTDB_PASSWORD:-p@ss w=rd/x?y}"

testdb__free_port() {
  python3 - <<'EOF' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

testdb__fail() {
  echo "" >&2
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
  echo "!!! testdb: $*" >&2
  echo "!!! the tests for this database will be SKIPPED" >&2
  echo "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!" >&2
  if [ "${CI:-}" = "true" ]; then
    echo "testdb: CI=true, a database server is required" >&2
    exit 1
  fi
}

# Runs a command as the unprivileged owner of the data directories when the
# script runs as root (both servers refuse to run as root).
testdb__as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$TESTDB_OWNER" -- "$@"
  else
    "$@"
  fi
}

testdb__start_pg() {
  local dir="$TESTDB_DIR/pg" port pwfile
  if [ ! -x "$TESTDB_PG_BIN/initdb" ]; then
    testdb__fail "PostgreSQL 15 not found in $TESTDB_PG_BIN"
    return 0
  fi
  port="$(testdb__free_port)"
  mkdir -p "$dir"
  pwfile="$TESTDB_DIR/pg.pw"
  printf '%s\n' "$TESTDB_PASSWORD" >"$pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R "$TESTDB_OWNER" "$dir" "$pwfile"
  if ! testdb__as_owner "$TESTDB_PG_BIN/initdb" -D "$dir/data" -U dorvex --pwfile="$pwfile" \
      --auth=scram-sha-256 -E UTF8 --locale=C >"$TESTDB_DIR/pg-initdb.log" 2>&1; then
    cat "$TESTDB_DIR/pg-initdb.log" >&2
    testdb__fail "PostgreSQL initdb failed"
    return 0
  fi
  if ! testdb__as_owner "$TESTDB_PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/pg.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=300 -c fsync=off" \
      start >/dev/null 2>&1; then
    cat "$dir/pg.log" >&2
    testdb__fail "PostgreSQL did not start"
    return 0
  fi
  if ! PGPASSWORD="$TESTDB_PASSWORD" testdb__as_owner "$TESTDB_PG_BIN/createdb" -h 127.0.0.1 -p "$port" \
      -U dorvex dorvex_test >/dev/null 2>&1; then
    testdb__fail "PostgreSQL: createdb failed"
    return 0
  fi
  # Lets a test stop and start the server (a database outage): "stop" or "start".
  {
    echo '#!/bin/sh'
    if [ "$(id -u)" -eq 0 ]; then printf 'exec runuser -u %s -- ' "$TESTDB_OWNER"; else printf 'exec '; fi
    printf '"%s/pg_ctl" -D "%s/data" -l "%s/pg.log" -w -t 60 -m fast ' "$TESTDB_PG_BIN" "$dir" "$dir"
    printf -- '-o "-c listen_addresses=127.0.0.1 -p %s -k %s -c max_connections=300 -c fsync=off" "$1"\n' "$port" "$dir"
  } >"$TESTDB_DIR/pg-ctl.sh"
  chmod 755 "$TESTDB_DIR/pg-ctl.sh"
  export DORVEX_TEST_PG_CTL="$TESTDB_DIR/pg-ctl.sh"
  export DORVEX_TEST_PG_HOST=127.0.0.1 DORVEX_TEST_PG_PORT="$port" DORVEX_TEST_PG_USER=dorvex
  export DORVEX_TEST_PG_PASSWORD="$TESTDB_PASSWORD" DORVEX_TEST_PG_DB=dorvex_test
  echo "testdb: PostgreSQL on 127.0.0.1:$port"
}

testdb__start_mysql() {
  local dir="$TESTDB_DIR/mysql" port i sqlpw
  if ! command -v mariadbd >/dev/null 2>&1 && [ ! -x /usr/sbin/mariadbd ]; then
    testdb__fail "MariaDB server not found"
    return 0
  fi
  port="$(testdb__free_port)"
  mkdir -p "$dir/data"
  [ "$(id -u)" -eq 0 ] && chown -R mysql "$dir"
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user=mysql --auth-root-authentication-method=socket \
      --skip-test-db >"$TESTDB_DIR/mysql-install.log" 2>&1; then
    cat "$TESTDB_DIR/mysql-install.log" >&2
    testdb__fail "mariadb-install-db failed"
    return 0
  fi
  /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="$port" \
    --bind-address=127.0.0.1 --user=mysql --pid-file="$dir/mysqld.pid" --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --max-connections=300 \
    --log-error="$TESTDB_DIR/mysql.log" >/dev/null 2>&1 &
  TESTDB_MYSQL_PID=$!
  for i in $(seq 1 120); do
    [ -S "$dir/mysqld.sock" ] && mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e "SELECT 1" >/dev/null 2>&1 && break
    if ! kill -0 "$TESTDB_MYSQL_PID" 2>/dev/null; then break; fi
    sleep 0.5
  done
  sqlpw="${TESTDB_PASSWORD//\\/\\\\}"; sqlpw="${sqlpw//\'/\\\'}"
  if ! mariadb --no-defaults -S "$dir/mysqld.sock" -u root -e "
      CREATE DATABASE dorvex_test CHARACTER SET utf8mb4;
      CREATE USER 'dorvex'@'127.0.0.1' IDENTIFIED BY '$sqlpw';
      CREATE USER 'dorvex'@'localhost' IDENTIFIED BY '$sqlpw';
      GRANT ALL ON *.* TO 'dorvex'@'127.0.0.1';
      GRANT ALL ON *.* TO 'dorvex'@'localhost';" >/dev/null 2>&1; then
    cat "$TESTDB_DIR/mysql.log" >&2 2>/dev/null
    testdb__fail "MariaDB did not start"
    return 0
  fi
  export DORVEX_TEST_MYSQL_HOST=127.0.0.1 DORVEX_TEST_MYSQL_PORT="$port" DORVEX_TEST_MYSQL_USER=dorvex
  export DORVEX_TEST_MYSQL_PASSWORD="$TESTDB_PASSWORD" DORVEX_TEST_MYSQL_DB=dorvex_test
  echo "testdb: MariaDB on 127.0.0.1:$port"
}

testdb_start() {
  TESTDB_DIR="$(mktemp -d /tmp/dorvex-testdb.XXXXXX)"
  TESTDB_OWNER="postgres"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$TESTDB_DIR"
    id postgres >/dev/null 2>&1 || TESTDB_OWNER="nobody"
  fi
  testdb__start_pg
  testdb__start_mysql
}

# Whether process $1 runs (a zombie has exited) and belongs to this run's
# servers: its command line names TESTDB_DIR, so a reused PID is left alone.
testdb__ours() {
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state="$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)"
  [ "$state" != "Z" ] || return 1
  { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null | grep -qF "$TESTDB_DIR"
}

# Sends signal $2 to server $1 and waits until it has exited: up to 60 s,
# then SIGKILL and up to 10 s more. Fails while it still runs.
testdb__stop_server() {
  local pid="$1" sig="$2" i
  [ -n "$pid" ] && testdb__ours "$pid" || return 0
  kill "-$sig" "$pid" 2>/dev/null
  for i in $(seq 1 600); do testdb__ours "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  for i in $(seq 1 100); do testdb__ours "$pid" || return 0; sleep 0.1; done
  return 1
}

# Stops the servers by the PIDs in their PID files (PostgreSQL's fast
# shutdown is SIGINT), waits for them to exit, and only then removes the
# directory; a server that would not stop keeps its directory.
testdb_stop() {
  [ -n "$TESTDB_DIR" ] || return 0
  local pg_pid="" mysql_pid="${TESTDB_MYSQL_PID:-}" stopped=0
  [ -r "$TESTDB_DIR/pg/data/postmaster.pid" ] && pg_pid="$(head -n 1 "$TESTDB_DIR/pg/data/postmaster.pid")"
  [ -r "$TESTDB_DIR/mysql/mysqld.pid" ] && mysql_pid="$(cat "$TESTDB_DIR/mysql/mysqld.pid")"
  testdb__stop_server "$pg_pid" INT || { echo "testdb: PostgreSQL (PID $pg_pid) did not stop" >&2; stopped=1; }
  testdb__stop_server "$mysql_pid" TERM || { echo "testdb: MariaDB (PID $mysql_pid) did not stop" >&2; stopped=1; }
  if [ "$stopped" -ne 0 ]; then
    echo "testdb: $TESTDB_DIR kept" >&2
    return 1
  fi
  rm -rf "$TESTDB_DIR"
  TESTDB_DIR=""
  TESTDB_MYSQL_PID=""
}
