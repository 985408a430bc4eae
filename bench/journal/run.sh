#!/usr/bin/env bash
# The journal's cost: the same recursive owner and mode change through two
# hosts on one tree, one writing the journal and one with `journal = no`,
# alternating, then the undo of a journaled change, each timed from its
# request to its background child's exit; the child's peak memory (VmHWM)
# is read while it runs.
#   sudo bench/journal/run.sh [FILES] [ROUNDS] [WORKERS]
#   (default 200000, 3 and "1 8"; PERF_OUT=prefix records each host's
#   processes with perf, children included, into PREFIX.SIDE; OWNER=name
#   the owner each change gives, default daemon, OWNER= none: the tree then
#   stays root's, whose folders only root can write; CONTROL=1 writes no
#   journal on either side and runs no undo, which shows how far two hosts
#   alike differ from run to run)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-200000}
rounds=${2:-3}
workers=${3:-1 8}
owner=${OWNER-daemon}
cd "$top"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 2; }
scripts/build.sh build

work=$(mktemp -d /var/tmp/tarn-journal-bench-XXXXXX)
chmod 0755 "$work"
# shellcheck source=../support/background.sh
. "$top/bench/support/background.sh"

python3 "$top/bench/support/make_tree.py" "$work/share/tree" "$files"
conf() {  # journal setting, workers
  cat <<CONF
[global]
mode = single-user
state_dir = $work/state-$1-$2
module_dir = $top/build/lib/tarn/modules
port = 0
journal = $([ -n "${CONTROL:-}" ] && echo no || echo "$1")
journal_max_mb = 1024
walk_workers = $2
[share bench]
path = $work/share
CONF
}

# shellcheck source=../support/host_login.sh
. "$top/bench/support/host_login.sh"
declare -A hbase hcookie htoken
for w in $workers; do
  for j in yes no; do
    conf "$j" "$w" >"$work/$j$w.conf"
    start_host_and_log_in "$work/$j$w.conf"
    pids+=("$host_pid"); hbase[$j$w]=$base; hcookie[$j$w]=$cookie; htoken[$j$w]=$token
    if [ -n "${PERF_OUT:-}" ]; then
      # Attached to the host's supervisor and its acceptors: every process
      # they fork later, each background child among them, is followed.
      tree=$(ps -o pid= --ppid "$host_pid" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
      perf record -g -o "$PERF_OUT.$j$w" -p "$host_pid${tree:+,$tree}" >/dev/null 2>&1 &
      perfs+=("$!")
    fi
    mv "$work/host.out" "$work/$j$w.out"
  done
done

entry() {  # side body
  curl -s -H "Cookie: ${hcookie[$1]}" -H "X-Tarn-Token: ${htoken[$1]}" -H 'Content-Type: application/json' \
    -d "$2" "${hbase[$1]}/webapi/entry"
}
# A run is timed on the shell's own clock ($EPOCHREALTIME), from the request
# sent to the background child's exit, which is watched with builtins every
# millisecond. Following it with "status" alone, through a client and a JSON
# parser each time, took tens of milliseconds a look: a tenth of a run at
# eight workers, and more than the difference this bench looks for.
mkfifo "$work/idle"
exec {idle}<>"$work/idle"  # never written: a read of it waits out its timeout
tick() { read -rt 0.001 -u "$idle" _ || :; }
hwm=0
peak_of() {  # pid: raises hwm to the process's peak memory so far
  local key value _
  while read -r key value _; do
    if [ "$key" = VmHWM: ]; then
      [ "$value" -le "$hwm" ] || hwm=$value
      return 0
    fi
  done 2>/dev/null <"/proc/$1/status" || :
}
cpu=0
running() {  # pid: whether it has not yet exited (a zombie has); keeps its CPU ticks so far in cpu
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  case "${fields[0]}" in Z | X) return 1 ;; esac
  cpu=$((fields[11] + fields[12]))  # user and system time of all its threads
}
status_of() { entry "$1" "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"status\",\"taskid\":\"$2\"}"; }
follow() {  # side taskid: waits for the child's exit, then for "finished"
  local status pid=0 n=0
  hwm=0
  cpu=0
  status=$(status_of "$1" "$2")
  [[ $status =~ \"pid\":([0-9]+) ]] && pid=${BASH_REMATCH[1]}
  if [ "$pid" -gt 0 ]; then
    while running "$pid"; do
      n=$((n + 1))
      [ $((n % 10)) -eq 1 ] && peak_of "$pid"
      tick
    done
  fi
  ended=$EPOCHREALTIME
  until case "$status" in *'"finished":true'*) true ;; *) false ;; esac do
    tick
    status=$(status_of "$1" "$2")
  done
  case "$status" in *'"result":"success"'*) ;; *) echo "failed: $status" >&2; exit 1 ;; esac
}
start() {  # side body: the task id, in last_id
  local reply
  reply=$(entry "$1" "$2")
  [[ $reply =~ \"taskid\":\"([^\"]+)\" ]] || { echo "not started: $reply" >&2; exit 1; }
  last_id=${BASH_REMATCH[1]}
}
params() {  # mode
  printf '"files":["%s"],"dir_paths":["/bench"],"mode":"%s","posix_mode_recur":true' "$work/share/tree" "$1"
  [ -z "$owner" ] || printf ',"owner":"%s","posix_owner_recur":true' "$owner"
}
set_body() { echo "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"set\",$(params "$1")}"; }
timed() {  # label side body: runs and follows it, prints the time, sets last_id
  local t0 took
  t0=$EPOCHREALTIME
  start "$2" "$3"
  follow "$2" "$last_id"
  took=$(echo "$ended - $t0" | bc -l)
  printf '%-10s %-6s %.3f s  child peak %d KiB  cpu %.2f s\n' "$1" "$2" "$took" "$hwm" \
    "$(echo "$cpu / $(getconf CLK_TCK)" | bc -l)" | tee -a "$work/times"
}
run_untimed() { start "$1" "$2" && follow "$1" "$last_id"; }  # side body

first=${workers%% *}
# A first uncounted run meets the tree cold and sets the owner.
run_untimed "no$first" "$(set_body 0700)"
run=0
echo "load average before: $(cat /proc/loadavg)"
for round in $(seq "$rounds"); do
  for w in $workers; do
    sides="no$w yes$w"
    [ $((round % 2)) -eq 0 ] && sides="yes$w no$w"
    for side in $sides; do
      run=$((run + 1))
      mode=$([ $((run % 2)) -eq 0 ] && echo 0750 || echo 0770)
      timed set "$side" "$(set_body "$mode")"
      if [ "${side:0:3}" = yes ] && [ -z "${CONTROL:-}" ]; then
        # The undo of that change, right after it: every entry is put back.
        timed undo "$side" "{\"api\":\"TARN.Ondel.Journal\",\"version\":1,\"method\":\"undo\",\"taskid\":\"$last_id\"}"
        # Back to the mode of the run, so the next run writes every entry.
        run_untimed "no$w" "$(set_body "$mode")"
      fi
    done
  done
done
echo "load average after: $(cat /proc/loadavg)"
# Median and spread (lowest to highest) of each kind of run.
python3 - "$work/times" <<'PY'
import sys, statistics, collections
runs = collections.defaultdict(list)
cpus = collections.defaultdict(list)
peaks = collections.defaultdict(int)
for line in open(sys.argv[1]):
    kind, side, took, *_rest = line.split()
    runs[(kind, side)].append(float(took))
    cpus[(kind, side)].append(float(line.split()[9]))
    peaks[(kind, side)] = max(peaks[(kind, side)], int(line.split()[6]))
med = {k: statistics.median(v) for k, v in runs.items()}
for (kind, side), v in sorted(runs.items()):
    print("%-5s %-6s median %.3f s  spread %.3f-%.3f  cpu %.2f s  peak %d KiB  runs %s" %
          (kind, side, med[(kind, side)], min(v), max(v), statistics.median(cpus[(kind, side)]),
           peaks[(kind, side)], " ".join("%.3f" % x for x in v)))
# The ratios of each round's own pairs too: a round's journaled change and
# its change without the journal, run one after the other, and each undo
# and the change it undid, run right before it.
order = [line.split()[:3] for line in open(sys.argv[1])]
def paired(w):
    no = [float(t) for k, s, t in order if k == "set" and s == "no" + w]
    yes = [float(t) for k, s, t in order if k == "set" and s == "yes" + w]
    undo, last = [], None
    for k, s, t in order:
        if s != "yes" + w: continue
        if k == "set": last = float(t)
        elif last: undo.append(float(t) / last)
    return [y / n for n, y in zip(no, yes)], undo
def spread(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v)) if v else "-"
for (kind, side) in sorted(runs):
    if kind == "set" and side.startswith("yes"):
        w = side[3:]
        journal, undo = paired(w)
        undone = med[("undo", side)] / med[("set", side)] if ("undo", side) in med else float("nan")
        print("W=%s: journal/no journal %.2f, undo/journaled change %.2f; per round: journal %s, undo %s" %
              (w, med[("set", side)] / med[("set", "no" + w)], undone, spread(journal), spread(undo)))
PY
