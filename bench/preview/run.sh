#!/usr/bin/env bash
# A preview (TARN.Ondel.Preview "start") of a recursive change beside the
# change itself ("set"), both through the HTTP host and followed by "status"
# every 10 ms to the end, on the same tree, interleaved, so that both meet
# the same caches and the same load.
#   sudo bench/preview/run.sh [FILES] [ROUNDS] [COUNT_TOTAL]
#   (default 200000, 7 and true: both sides count the tree first)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-200000}
rounds=${2:-7}
count_total=${3:-true}
cd "$top"
# shellcheck source=../support/tree_bench.sh
. "$top/bench/support/tree_bench.sh"
tree_bench_setup preview "$files"
cat >"$work/tarn.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $top/build/lib/tarn/modules
port = 0
[share bench]
path = $work/share
CONF

# shellcheck source=../support/host_login.sh
. "$top/bench/support/host_login.sh"
start_host_and_log_in "$work/tarn.conf"
params() {  # mode
  printf '"files":["%s"],"dir_paths":["/bench"],"mode":"%s","posix_mode_recur":true,"count_total":%s' \
    "$work/share/tree" "$1" "$count_total"
}
# Starts api's method, polls "status" to the end; prints the seconds taken.
follow() {  # api method mode expected
  local start id status
  start=$(now)
  id=$(entry "{\"api\":\"$1\",\"version\":1,\"method\":\"$2\",$(params "$3")}" | started_task)
  status=$(await_task "$id")
  case "$status" in *"$4"*) ;; *) echo "$1 $2: $status" >&2; exit 1 ;; esac
  echo "$(now) - $start" | bc -l
}

entries=$((files + files / 1000 + 1))
# One change first that is not counted: it meets the tree cold.
follow TARN.Ondel.Property set 0700 '"result":"success"' >/dev/null
: >"$work/times"
current=0700
for round in $(seq "$rounds"); do
  # Every change writes every entry (the mode flips), and every preview asks
  # for the mode the tree does not have, so it finds every entry to change.
  # The order alternates by round.
  sides="preview set"
  [ $((round % 2)) -eq 0 ] && sides="set preview"
  for side in $sides; do
    mode=$([ "$current" = 0700 ] && echo 0750 || echo 0700)
    if [ "$side" = preview ]; then
      took=$(follow TARN.Ondel.Preview start "$mode" "\"files\":$files,")
    else
      took=$(follow TARN.Ondel.Property set "$mode" '"result":"success"')
      current=$mode
    fi
    printf 'round %d %-7s mode %s  %.3f s\n' "$round" "$side" "$mode" "$took"
    echo "$round $side $took" >>"$work/times"
  done
done
python3 - "$work/times" "$entries" "$count_total" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
by = {"preview": {}, "set": {}}
for r, side, t in rows:
    by[side][int(r)] = float(t)
def show(name, xs):
    xs = sorted(xs)
    print("%-14s median %.3f  min %.3f  max %.3f  (n=%d)" % (name, statistics.median(xs), xs[0], xs[-1], len(xs)))
print("entries %s, count_total %s" % (sys.argv[2], sys.argv[3]))
show("set s", by["set"].values())
show("preview s", by["preview"].values())
ratios = [by["preview"][r] / by["set"][r] for r in by["set"]]
show("preview/set", ratios)
print("target: preview/set at most 0.6")
PY
