#!/usr/bin/env bash
# The page's browser tests (Playwright driving Debian's Chromium, headless)
# against this build's host: tests/www/run.sh SOURCE_DIR BUILD_DIR [PATTERN...]
# Exits 77 (ctest's skip) without root or without /usr/bin/chromium.
set -euo pipefail
source_dir=$1
build_dir=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
  echo "browser tests: skipped (need root for the test accounts and PAM logins)"
  exit 77
fi
chromium=${TARN_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "browser tests: skipped ($chromium is not installed: scripts/install-deps.sh installs it)"
  exit 77
fi
cd "$source_dir"
export TARN_BUILD_DIR=$build_dir TARN_CHROMIUM=$chromium PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
exec node_modules/.bin/playwright test -c tests/www/playwright.config.ts "$@"
