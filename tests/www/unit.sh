#!/usr/bin/env bash
# The page's pure modules (state without the document), tested under node:
# tests/www/unit.sh SOURCE_DIR BUILD_DIR. Each tests/www/unit/*.test.ts is
# bundled with what it imports from www/src (esbuild strips the types, as
# for the page) and the bundles run under `node --test`.
set -euo pipefail
source_dir=$1
out=$2/www-unit
rm -rf "$out"
mkdir -p "$out"
cd "$source_dir"
tests=(tests/www/unit/*.test.ts)
node_modules/.bin/esbuild "${tests[@]}" --bundle --platform=node --format=esm --target=node20 \
  --outdir="$out" --out-extension:.js=.mjs --log-level=warning
exec node --test "$out"/*.test.mjs
