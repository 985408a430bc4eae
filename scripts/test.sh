#!/usr/bin/env bash
# Builds everything twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test in both builds. As root the
# tests that need other users create them; without root those tests skip.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh

jobs=$(nproc)
scripts/build.sh build
scripts/build.sh build-sanitize -DTARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTARN_BUILD_BENCH=OFF -DTARN_BROWSER_TESTS=OFF

echo "== tests =="
(cd build && ctest -j"$jobs" --output-on-failure)
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest -j"$jobs" --output-on-failure)
