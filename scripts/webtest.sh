#!/usr/bin/env bash
# Web client tests: unit tests (Vitest) and browser tests (headless Chromium).
# Browser tests run against the built client with stand-in sign-in routes, and
# against a running server: the one at DORVEX_WEB_BASE_URL when set, else a
# fresh build/dorvex that scripts/e2e-server.sh starts.
set -euo pipefail
cd "$(dirname "$0")/../web"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

status=0
npx vitest run || status=1

if [ -x /usr/bin/chromium ]; then
  if [ ! -f ../dist/index.html ] || [ -n "$(find src public index.html -newer ../dist/index.html -print -quit)" ]; then
    npm run build
  fi
  node e2e/run.mjs || status=1
  if [ -n "${DORVEX_WEB_BASE_URL:-}" ]; then
    node e2e/run.mjs "$DORVEX_WEB_BASE_URL" || status=1
  else
    build="${DORVEX_BUILD_DIR:-build}"
    case "$build" in /*) ;; *) build="../$build" ;; esac
    if [ -x "$build/dorvex" ]; then
      bash ../scripts/e2e-server.sh || status=1
    else
      echo "no server executable at $build/dorvex: server browser tests skipped"
    fi
  fi
else
  echo "chromium not found at /usr/bin/chromium: browser tests skipped"
fi
exit $status
