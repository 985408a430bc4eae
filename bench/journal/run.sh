#!/usr/bin/env bash
# The journal's cost: the same recursive owner and mode change through two
# hosts on one tree, one writing the journal and one with `journal = no`,
# alternating, then the undo of a journaled change, each followed with
# "status" every 10 ms until finished; the background child's peak memory
# (VmHWM) is read while it runs.
#   sudo bench/journal/run.sh [FILES] [ROUNDS]   (default 200000 and 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-200000}
rounds=${2:-3}
cd "$top"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 2; }
scripts/build.sh build

work=$(mktemp -d /var/tmp/tarn-journal-bench-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/share/tree" "$files" <<'PY'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
for n in range(files):
    folder = os.path.join(root, "f%d" % (n // 1000))
    if n % 1000 == 0:
        os.mkdir(folder)
    os.close(os.open(os.path.join(folder, "e%d" % n), os.O_CREAT | os.O_WRONLY, 0o644))
PY
conf() {  # journal setting
  cat <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $top/build/lib/tarn/modules
port = 0
journal = $1
journal_max_mb = 1024
[share bench]
path = $work/share
CONF
}
conf yes >"$work/on.conf"
conf no >"$work/off.conf"

# shellcheck source=../support/host_login.sh
. "$top/bench/support/host_login.sh"
start_host_and_log_in "$work/on.conf"
pids+=("$host_pid"); on_base=$base; on_cookie=$cookie; on_token=$token
mv "$work/host.out" "$work/on.out"
start_host_and_log_in "$work/off.conf"
pids+=("$host_pid"); off_base=$base; off_cookie=$cookie; off_token=$token

entry() {  # side body
  local b c t
  if [ "$1" = on ]; then b=$on_base c=$on_cookie t=$on_token; else b=$off_base c=$off_cookie t=$off_token; fi
  curl -s -H "Cookie: $c" -H "X-Tarn-Token: $t" -H 'Content-Type: application/json' -d "$2" "$b/webapi/entry"
}
now() { date +%s.%N; }
hwm=0
follow() {  # side taskid: polls until finished, keeps the child's peak memory in hwm
  local status pid kb
  hwm=0
  while :; do
    status=$(entry "$1" "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"status\",\"taskid\":\"$2\"}")
    case "$status" in *'"finished":true'*) break ;; esac
    pid=$(printf '%s' "$status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["data"].get("pid",0))' 2>/dev/null || echo 0)
    kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ -n "$kb" ] && [ "$kb" -gt "$hwm" ] && hwm=$kb
    sleep 0.01
  done
  case "$status" in *'"result":"success"'*) ;; *) echo "failed: $status" >&2; exit 1 ;; esac
}
start() {  # side body: the task id
  entry "$1" "$2" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["taskid"])'
}
params() {  # mode
  printf '"files":["%s"],"dir_paths":["/bench"],"mode":"%s","posix_mode_recur":true,"owner":"daemon","posix_owner_recur":true' \
    "$work/share/tree" "$1"
}
set_body() { echo "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"set\",$(params "$1")}"; }

# A first uncounted run meets the tree cold and sets the owner.
follow off "$(start off "$(set_body 0700)")"
run=0
for round in $(seq "$rounds"); do
  sides="off on"
  [ $((round % 2)) -eq 0 ] && sides="on off"
  for side in $sides; do
    run=$((run + 1))
    mode=$([ $((run % 2)) -eq 0 ] && echo 0750 || echo 0770)
    t0=$(now)
    id=$(start "$side" "$(set_body "$mode")")
    follow "$side" "$id"
    took=$(echo "$(now) - $t0" | bc -l)
    printf 'round %d set journal=%-3s mode %s  %.3f s  child peak %d KiB\n' "$round" "$side" "$mode" "$took" "$hwm"
    if [ "$side" = on ]; then
      # The undo of that change, right after it: every entry is put back.
      t0=$(now)
      undo=$(start on "{\"api\":\"TARN.Ondel.Journal\",\"version\":1,\"method\":\"undo\",\"taskid\":\"$id\"}")
      follow on "$undo"
      took=$(echo "$(now) - $t0" | bc -l)
      printf 'round %d undo                     %.3f s  child peak %d KiB\n' "$round" "$took" "$hwm"
      # Back to the mode of the run, so the next run writes every entry.
      follow off "$(start off "$(set_body "$mode")")"
    fi
  done
done
