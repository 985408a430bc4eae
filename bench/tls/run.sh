#!/usr/bin/env bash
# What a TLS library costs each fork of a process that has loaded it:
# fork_cost.c with no library, GnuTLS and OpenSSL, interleaved, ROUNDS
# rounds of 2,000 forks each (default 5).
set -euo pipefail
rounds=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/fork_cost" "$(dirname "$0")/fork_cost.c" -ldl
for ((r = 1; r <= rounds; r++)); do
  for lib in none libgnutls.so.30 libssl.so.3; do
    printf '%-16s ' "$lib"
    if [ "$lib" = none ]; then "$work/fork_cost"; else "$work/fork_cost" "$lib"; fi
  done
done
