#!/usr/bin/env bash
# Requests per second and latency through the gateway versus straight to the
# fake upstream behind it. Needs a build (scripts/build.sh) and wrk.
#   bench/relay.sh [seconds per run, default 15] [connections, default 64]
# DORVEX_BENCH_KEYS=<n> gives the gateway n enabled keys (the bench's and
# others); DORVEX_BENCH_SQLITE_FILE keeps its database file for the next run.
# DORVEX_BENCH_DB=postgres runs the gateway on a fresh database of the
# server that scripts/testdb.sh starts (source it and run testdb_start first);
# DORVEX_BENCH_BIN picks another server binary (default: the bench build's
# relay_bench); DORVEX_BENCH_RELEASE=<build/dorvex> runs that release server
# in its place, as scripts/run.sh starts it (SQLite in a directory of its
# own), set up through its administration API by bench/relay-release.mjs
# (needs node); DORVEX_BENCH_FAKE=suite picks the test
# suite's fake upstream in place of the bench build's epoll one. The wrk
# outputs and the gateway's log go to a directory of the run's own
# (DORVEX_BENCH_OUT keeps them), so that runs started side by side never read
# each other's figures. With nginx installed (DORVEX_BENCH_NGINX=0 leaves it
# out), a third run goes through nginx (2 worker processes, kept upstream
# connections) to the same fake, after the gateway's, for the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-15}"
CONNS="${2:-64}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${DORVEX_BUILD_DIR:-build}"
# The bench build's load servers (cmake -DDORVEX_BUILD_BENCH=ON).
SERVERS="$BUILD_DIR/bench/relay_bench"
[ -x "$SERVERS" ] || { echo "no $SERVERS: build with -DDORVEX_BUILD_BENCH=ON" >&2; exit 1; }
# The ratio to nginx is the figure: a run without it says so rather than
# leaving it out unnoticed.
if [ "${DORVEX_BENCH_NGINX:-1}" != 0 ] && ! command -v nginx >/dev/null; then
  echo "no nginx: apt-get install nginx-core, or DORVEX_BENCH_NGINX=0 to run without it" >&2
  exit 1
fi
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
KEY=sk-bench-key
if [ -n "${DORVEX_BENCH_RELEASE:-}" ]; then
  # shellcheck source=server-lib.sh
  source bench/server-lib.sh
  mkdir -p "$tmp/release"
  bench_config "$tmp/release" "  db-type: sqlite
  sqlite-path: \"$tmp/release/dorvex.db\""
  export DORVEX_TEST_CAPTCHA_ANSWER=BENCH DORVEX_ADMIN_PASSWORD="Adm-$(bench_rand 6)"
  BIN="$(realpath "$DORVEX_BENCH_RELEASE")"
  # shellcheck disable=SC2086
  bench_server_start "$tmp/release" "$BIN" "$OUT/server.log" ${DORVEX_BENCH_ENV:-}
  SERVER=$BENCH_SERVER_PID
  pids+=($SERVER)
  GW="$(bench_server_port "$SERVER" "$OUT/server.log")" || exit 1
  KEY="$(node bench/relay-release.mjs "http://127.0.0.1:$GW/" "http://127.0.0.1:$UP")"
  echo "release server: $BIN"
else
  # DORVEX_BENCH_ENV: extra environment for the gateway (an allocator to try).
  # shellcheck disable=SC2086
  env ${DORVEX_BENCH_ENV:-} DORVEX_BENCH_SECONDS=$((DURATION * 2 + 30)) DORVEX_BENCH_PORTS_FILE="$tmp/gw" \
    DORVEX_BENCH_UPSTREAM="http://127.0.0.1:$UP" \
    "${DORVEX_BENCH_BIN:-$SERVERS}" --gtest_also_run_disabled_tests --gtest_filter='RelayBench.DISABLED_ServeGateway' >"$OUT/server.log" 2>&1 &
  SERVER=$!
  pids+=($SERVER)
  wait_ports "$tmp/gw"
  read -r GW _ <"$tmp/gw"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run() {  # name url key
  echo "== $1"
  BENCH_KEY="$3" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s bench/chat.lua "$2" | tee "$OUT/$1.txt"
}
# The first call once the port is open: with DORVEX_BENCH_SQLITE_FILE kept
# from an earlier run (DORVEX_BENCH_KEYS=50000 fills it), a restart's.
curl -s -o /dev/null -w 'first call: %{http_code} in %{time_total} s\n' -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $KEY" -d '{"model":"bench","messages":[{"role":"user","content":"ping"}]}' \
  "http://127.0.0.1:$GW/v1/chat/completions" || true
BENCH_KEY= wrk -t2 -c8 -d2s -s bench/chat.lua "http://127.0.0.1:$GW" >/dev/null  # warm the route cache
run upstream "http://127.0.0.1:$UP" ""
# DORVEX_BENCH_SIGTERM_AT=<seconds>: the gateway is sent SIGTERM that far
# into its run, as a server being stopped under load; its account at the end
# must still match the answers wrk received.
if [ -n "${DORVEX_BENCH_SIGTERM_AT:-}" ]; then (sleep "$DORVEX_BENCH_SIGTERM_AT"; kill -TERM $SERVER 2>/dev/null) & fi
# The gateway's CPU (user + system ticks) and the machine's steal time over
# its run, from /proc: what a call costs, and how much of the machine the
# hypervisor took meanwhile.
ticks() { awk '{print $14 + $15}' "/proc/$SERVER/stat"; }
cpuline() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $9, t}' /proc/stat; }
t0=$(ticks); read -r st0 all0 <<<"$(cpuline)"
run gateway "http://127.0.0.1:$GW" "$KEY"
t1=$(ticks); read -r st1 all1 <<<"$(cpuline)"

NGINX=""
if [ "${DORVEX_BENCH_NGINX:-1}" != 0 ] && command -v nginx >/dev/null; then
  NGPORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream fake { server 127.0.0.1:$UP; keepalive 512; }
  server {
    listen 127.0.0.1:$NGPORT;
    location / { proxy_pass http://fake; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/start.log" &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$NGPORT") 2>/dev/null && break; sleep 0.1; done
  BENCH_KEY= wrk -t2 -c8 -d1s -s bench/chat.lua "http://127.0.0.1:$NGPORT" >/dev/null
  run nginx "http://127.0.0.1:$NGPORT" ""
  NGINX=1
fi

bad() { awk '/Non-2xx/ {print $5}' "$OUT/$1.txt"; }
rps() { awk '/Requests\/sec/ {print $2}' "$OUT/$1.txt"; }
p50() { awk '/ 50%/ {print $2}' "$OUT/$1.txt"; }
p99() { awk '/ 99%/ {print $2}' "$OUT/$1.txt"; }
echo
printf 'straight to the fake upstream: %s req/s, p50 %s, p99 %s, non-2xx %s\n' "$(rps upstream)" "$(p50 upstream)" "$(p99 upstream)" "$(bad upstream)"
printf 'through the gateway:           %s req/s, p50 %s, p99 %s, non-2xx %s\n' "$(rps gateway)" "$(p50 gateway)" "$(p99 gateway)" "$(bad gateway)"
awk '/requests in/ {n = $1} /Non-2xx/ {bad = $5} END {printf "answered through the gateway (2xx): %d\n", n - bad}' "$OUT/gateway.txt"
awk -v g="$(rps gateway)" -v u="$(rps upstream)" 'BEGIN { printf "gateway / upstream: %.2f\n", g / u }'
awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v s="$((st1 - st0))" -v a="$((all1 - all0))" '/requests in/ {n = $1}
  END {printf "gateway CPU a call: %.0f us; steal over its run: %.1f%%\n", t * 1e6 / hz / n, 100 * s / a}' "$OUT/gateway.txt"
if [ -n "$NGINX" ]; then
  printf 'through nginx:                 %s req/s, p50 %s, p99 %s, non-2xx %s\n' "$(rps nginx)" "$(p50 nginx)" "$(p99 nginx)" "$(bad nginx)"
  awk -v g="$(rps gateway)" -v n="$(rps nginx)" 'BEGIN { printf "gateway / nginx: %.2f\n", g / n }'
fi
# The server's own account of the run: key counters and stored call logs.
kill -TERM $SERVER 2>/dev/null || true
wait $SERVER 2>/dev/null || true
grep -A1 'key success count' "$OUT/server.log" || true
