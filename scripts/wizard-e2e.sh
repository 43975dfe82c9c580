#!/usr/bin/env bash
# Browser test of the first-run setup wizard: starts build/dorvex in an empty
# directory and drives the wizard page in headless Chromium. Needs a built
# tree (scripts/build.sh) and /usr/bin/chromium; installs playwright-core
# (no browser download) into tests/initialize/e2e on first use.
set -euo pipefail
cd "$(dirname "$0")/.."
E2E=tests/initialize/e2e
if [ ! -d "$E2E/node_modules/playwright-core" ]; then
  (cd "$E2E" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$E2E"
exec node --test --test-reporter=spec wizard.test.mjs
