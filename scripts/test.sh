#!/usr/bin/env bash
# Fresh Debian 12 machine to a passing test suite: installs what is missing,
# builds, starts PostgreSQL and MariaDB on loopback in temporary directories,
# and runs every test (C++, web unit tests, browser tests).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
bash scripts/deps.sh test
bash scripts/build.sh -DDORVEX_BUILD_TESTS=ON

OUT="$ROOT/test-output"
rm -rf "$OUT"; mkdir -p "$OUT"
export DORVEX_TEST_OUTPUT="$OUT"

if [ -f scripts/testdb.sh ]; then
  # shellcheck source=/dev/null
  source scripts/testdb.sh
  testdb_start
  trap testdb_stop EXIT
fi

status=0
(cd build && ctest --output-on-failure) || status=1
if [ -f web/package.json ] && [ -x scripts/webtest.sh ]; then
  bash scripts/webtest.sh || status=1
fi
bash scripts/wizard-e2e.sh || status=1
exit $status
