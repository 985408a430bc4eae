#!/usr/bin/env bash
# The end-to-end recursive change through the HTTP host ("set", then "status"
# polled every 10 ms until the task is finished) beside the same change run
# directly by the driver module (`tarn-webapi call TARN.Test.PropertyDriver`,
# the background child's steps without the fork, the task record and the
# progress writes), on the same tree, alternating, so each run writes.
#   sudo bench/set_e2e/run.sh [FILES] [ROUNDS]   (default 200000 and 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-200000}
rounds=${2:-3}
cd "$top"
# shellcheck source=../support/tree_bench.sh
. "$top/bench/support/tree_bench.sh"
tree_bench_setup set "$files"
conf() {  # module folder
  cat <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $1
port = 0
[share bench]
path = $work/share
CONF
}
conf "$top/build/lib/tarn/modules" >"$work/tarn.conf"
conf "$top/build/lib/tarn/test-modules" >"$work/driver.conf"

# shellcheck source=../support/host_login.sh
. "$top/bench/support/host_login.sh"
start_host_and_log_in "$work/tarn.conf"
params() {  # mode
  printf '"files":["%s"],"dir_paths":["/bench"],"mode":"%s","posix_mode_recur":true,"owner":"daemon","posix_owner_recur":true' \
    "$work/share/tree" "$1"
}
# One run first that is not counted: it meets the tree cold and sets the owner.
build/bin/tarn-webapi call --config "$work/driver.conf" --user root --json "{$(params 0700)}" \
  TARN.Test.PropertyDriver 1 apply >/dev/null
driver_total=0
host_total=0
run=0
for round in $(seq "$rounds"); do
  # Driver first in odd rounds, the host first in even ones; the mode flips
  # on every run, so every run writes every entry.
  sides="driver host"
  [ $((round % 2)) -eq 0 ] && sides="host driver"
  for side in $sides; do
    run=$((run + 1))
    mode=$([ $((run % 2)) -eq 0 ] && echo 0750 || echo 0770)
    start=$(now)
    if [ "$side" = driver ]; then
      reply=$(build/bin/tarn-webapi call --config "$work/driver.conf" --user root \
        --json "{$(params "$mode")}" TARN.Test.PropertyDriver 1 apply)
      case "$reply" in *'"result":"success"'*) ;; *) echo "driver: $reply" >&2; exit 1 ;; esac
    else
      id=$(entry "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"set\",$(params "$mode")}" | started_task)
      status=$(await_task "$id")
      case "$status" in *'"result":"success"'*) ;; *) echo "set: $status" >&2; exit 1 ;; esac
    fi
    took=$(echo "$(now) - $start" | bc -l)
    printf 'round %d %-6s mode %s  %.3f s\n' "$round" "$side" "$mode" "$took"
    if [ "$side" = driver ]; then driver_total=$(echo "$driver_total + $took" | bc -l); else host_total=$(echo "$host_total + $took" | bc -l); fi
  done
done
printf 'entries %d; driver %.3f s, through the host %.3f s per run; overhead %.1f%% (target at most 5%%)\n' \
  "$((files + files / 1000 + 1))" "$(echo "$driver_total / $rounds" | bc -l)" "$(echo "$host_total / $rounds" | bc -l)" \
  "$(echo "($host_total / $driver_total - 1) * 100" | bc -l)"
