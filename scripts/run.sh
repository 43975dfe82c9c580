#!/usr/bin/env bash
# Fresh Debian 12 machine to a running server: installs what is missing,
# builds, and starts dorvex in run/ (SQLite by default; the first start
# serves the setup wizard on port 9527).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
DORVEX_BUILD_TESTS=OFF bash scripts/build.sh -DDORVEX_BUILD_TESTS=OFF
mkdir -p run
cd run
exec ../build/dorvex "$@"
