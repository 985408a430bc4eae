#!/usr/bin/env bash
# The page's TypeScript, checked (esbuild only strips the types).
set -euo pipefail
cd "$1"
exec node_modules/.bin/tsc -p www/tsconfig.json
