#!/usr/bin/env bash
# What a request process's image costs each fork and exit: bench/tls's
# fork_cost.c loads the same objects a request process maps (the platform
# library and every module of build/, then the name-service module the
# supervisor's lookups load, then the TLS library an HTTPS host loads) and
# times 2,000 forks to reaped exit of each image, interleaved, ROUNDS rounds
# (default 5). Prints the mappings of each image and the median per round.
#   bench/http/image_cost.sh [ROUNDS]   (builds build/ first)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-5}
cd "$top"
scripts/build.sh build | tail -n 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -O2 -o "$work/fork_cost" bench/tls/fork_cost.c -ldl
lib=build/lib
modules=("$lib/libtarnplatform.so" "$lib"/tarn/modules/*.so)
nss=$(ldconfig -p | awk '$1 == "libnss_systemd.so.2" { print $NF; exit }')
for ((r = 1; r <= rounds; r++)); do
  printf 'round %d\n' "$r"
  printf '  %-28s ' "nothing loaded"
  "$work/fork_cost"
  printf '  %-28s ' "platform and modules"
  "$work/fork_cost" "${modules[@]}"
  if [ -n "$nss" ]; then
    printf '  %-28s ' "+ the name-service module"
    "$work/fork_cost" "${modules[@]}" "$nss"
    printf '  %-28s ' "+ the TLS library"
    "$work/fork_cost" "${modules[@]}" "$nss" "$lib/libtarntls.so"
  fi
done
