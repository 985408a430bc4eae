#!/usr/bin/env bash
# Load benchmark of the HTTP host: wrk against authenticated
# modification-time queries of `tarn-webapi serve` and, in the same run,
# against nginx serving a static file of the same size as the reply, against
# minimal_fork_server (one parent that accepts and forks, a child that writes
# a fixed reply) and against the host built from an earlier commit, each with
# "Connection: close" (one request per connection) and keeping its
# connections (TARN_BENCH_MODES, default "close keep").
#   bench/http/run.sh [SECONDS] [ROUNDS]   (default 10 and 5; builds build/ first)
# The servers share the processors TARN_BENCH_SERVER_CPUS (default 0-7: nginx
# with 8 workers, each host with 8 acceptors), wrk runs on the others
# (TARN_BENCH_LOAD_CPUS, default the processors after them).
# TARN_BENCH_BASE_COMMIT (default 19321b6, the last one with a single forking
# parent; "none" leaves it out) is built once into
# ${TMPDIR:-/tmp}/tarn-bench-base-COMMIT (kept between runs; it is a build
# cache, not part of the run) and measured interleaved with this tree's host.
# TARN_BENCH_BASE=DIR takes the host of that build folder instead.
# Each round measures every server at -c64, then both hosts at -c1 to -c32
# (p50 and p99 at every concurrency), in turn; the summary gives the median
# and the range over the rounds. Then: the time to answer a request from
# 127.0.0.2 while 300 clients of 127.0.0.1 hold half-sent headers (a host with
# the default settings), and per request process the CPU time and page faults
# of each host on one connection, counted with perf over the supervisor, its
# acceptors and every process they fork.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/http
seconds=${1:-10}
rounds=${2:-5}
connections=${TARN_BENCH_CONNECTIONS:-1 2 4 8 16 32}
slow_rounds=${TARN_BENCH_SLOW_ROUNDS:-15}
base_commit=${TARN_BENCH_BASE_COMMIT:-19321b6}
modes=${TARN_BENCH_MODES:-close keep}
server_cpus=${TARN_BENCH_SERVER_CPUS:-0-7}
load_cpus=${TARN_BENCH_LOAD_CPUS:-8-$(($(nproc) - 1))}
# The servers' processors, counted: nginx's workers and the hosts' acceptors.
server_count=$(python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$server_cpus")
cd "$top"

# What the benchmark needs, from Debian: wrk, nginx, perf, curl, python3.
PATH=$PATH:/usr/sbin
missing=()
for pair in wrk:wrk nginx:nginx-light perf:linux-perf curl:curl python3:python3; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
fi
scripts/build.sh build | tail -n 1

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-XXXXXX")
chmod 0755 "$work"  # nginx workers run as another user
# Every server started here is stopped, and $work removed, however this ends.
source "$top/bench/support/background.sh"

# The host of the earlier commit, built apart from this tree.
base_build=${TARN_BENCH_BASE:-}
if [ -z "$base_build" ] && [ "$base_commit" != none ]; then
  cache=${TMPDIR:-/tmp}/tarn-bench-base-$(git rev-parse --short=12 "$base_commit")
  if [ ! -x "$cache/build/bin/tarn-webapi" ]; then
    rm -rf "$cache"
    mkdir -p "$cache/src"
    git archive "$base_commit" | tar -x -C "$cache/src"
    "$cache/src/scripts/build.sh" "$cache/build" | tail -n 1
  fi
  base_build=$cache/build
fi

# As root, every request asks NSS whether its user is in the administrators
# group. A deployed host names a group that exists; the benchmark names one
# that exists and that root is not in (nogroup), so requests take the same
# path as with no such group, without the lookup that misses in every NSS
# source. TARN_BENCH_ADMINISTRATORS overrides it.
administrators=${TARN_BENCH_ADMINISTRATORS:-nogroup}
echo "bench" >"$work/file.txt"
body='{"api":"TARN.Ondel.Property.Mtime","version":1,"method":"get","file":"'"$work"'/file.txt"}'

# start_host NAME BUILD_DIR [SETTINGS]: the host of that build, single-user,
# on a free port, logged in; its address goes to url[NAME], its session to
# $work/NAME-close.lua and NAME-keep.lua (for wrk) and $work/NAME.session, its process to
# host_pid[NAME]. SETTINGS are more lines of [global].
declare -A url host_pid
start_host() {
  local name=$1 build=$2 settings=${3:-} login token cookie reply
  cat >"$work/$name.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state-$name
module_dir = $build/lib/tarn/modules
port = 0
administrators = $administrators
$settings
CONF
  taskset -c "$server_cpus" "$build/bin/tarn-webapi" serve --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  host_pid[$name]=$!
  pids+=("$!")
  for _ in $(seq 100); do grep -q "listening on" "$work/$name.out" && break; sleep 0.1; done
  login=$(grep -o 'http://[^ ]*/login?token=[0-9a-f]*' "$work/$name.out")
  url[$name]=${login%/login*}/webapi/entry
  token=$(curl -s -c "$work/$name.jar" "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
  cookie=$(awk '$6 == "tarn_session" { print $6 "=" $7 }' "$work/$name.jar")
  reply=$(curl -s -H "Cookie: $cookie" -H "X-Tarn-Token: $token" -H 'Content-Type: application/json' -d "$body" "${url[$name]}")
  case "$reply" in *'"mtime"'*) ;; *) echo "$name: unexpected reply: $reply" >&2; exit 1 ;; esac
  printf '%s' "$reply" >"$work/reply.json"
  printf '%s\n%s\n' "$cookie" "$token" >"$work/$name.session"
  cat >"$work/$name-keep.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Tarn-Token"] = "$token"
LUA
  # The same, closing each connection after its reply.
  sed '$a wrk.headers["Connection"] = "close"' "$work/$name-keep.lua" >"$work/$name-close.lua"
}
# wrk speaks from 127.0.0.1 alone, so the cap per address is lifted to
# max_children; the earlier commit has no such cap and ignores the line.
load_settings=$'max_children = 64\nmax_per_address = 64\nacceptors = '"$server_count"
hosts=(host)
start_host host "$top/build" "$load_settings"
if [ -n "$base_build" ]; then
  hosts+=(base)
  start_host base "$base_build" "$load_settings"
fi

# nginx: a static file as long as the host's reply.
mkdir -p "$work/www" "$work/nginx"
cp "$work/reply.json" "$work/www/reply.json"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes $server_count;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
NGINX
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/reply.json" >/dev/null && break; sleep 0.1; done
minimal_port=$(free_port)
taskset -c "$server_cpus" build/bin/minimal_fork_server "$minimal_port" &
pids+=("$!")
for _ in $(seq 50); do curl -sf -d "$body" "http://127.0.0.1:$minimal_port/webapi/entry" >/dev/null && break; sleep 0.1; done
cp "$work/host-close.lua" "$work/minimal-close.lua"
cp "$work/host-keep.lua" "$work/minimal-keep.lua"
url[nginx]=http://127.0.0.1:$nginx_port/reply.json
url[minimal]=http://127.0.0.1:$minimal_port/webapi/entry

# measure NAME CONNECTIONS MODE: one wrk run, closing (close) or keeping
# (keep) its connections; appends "NAME/MODE c rps p50 p99 errors"
# (milliseconds) to $work/results.
measure() {
  local name=$1 c=$2 mode=$3 threads=2 out script=()
  [ "$c" -lt 2 ] && threads=1
  if [ "$name" = nginx ]; then
    [ "$mode" = close ] && script=(-H "Connection: close")
  else
    script=(-s "$work/${name}-$mode.lua")
  fi
  out=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$c" -d"${seconds}s" --latency "${script[@]}" "${url[$name]}")
  python3 - "$name/$mode" "$c" "$out" >>"$work/results" <<'PY'
import re, sys
name, c, text = sys.argv[1], sys.argv[2], sys.argv[3]
def ms(label):
    value, unit = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % label, text, re.M).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = sum(int(n) for n in re.findall(r"(?:Non-2xx or 3xx responses|connect|read|write|timeout)[: ]+(\d+)", text))
print(name, c, rate, ms("50%"), ms("99%"), errors)
PY
}

# Interleaved: each round runs every server once at -c64 (in an order that
# turns from round to round), then each concurrency for both hosts.
servers=(nginx minimal "${hosts[@]}")
echo "$(nproc) processors (servers on $server_cpus, wrk on $load_cpus); ${seconds}s each, ${rounds} rounds," \
  "modes: $modes; administrators = $administrators; base ${base_build:-none}; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
for round in $(seq "$rounds"); do
  for mode in $modes; do
    # The minimal fork server closes every connection: not one to keep.
    these=("${servers[@]}")
    [ "$mode" = keep ] && these=(nginx "${hosts[@]}")
    for i in "${!these[@]}"; do measure "${these[$(((i + round) % ${#these[@]}))]}" 64 "$mode"; done
    for c in $connections; do
      for name in "${hosts[@]}"; do measure "$name" "$c" "$mode"; done
    done
  done
  echo "round $round done; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
python3 "$here/summary.py" "$work/results"

# A host with the default settings (16 request processes per address): 300
# clients of 127.0.0.1 send half a header and wait, then one request from
# 127.0.0.2 is timed from its connect to the end of its reply.
start_host defaults "$top/build"
python3 "$here/slow_clients.py" "${url[defaults]}" "$work/defaults.session" "$body" "$slow_rounds"

# Per request process: CPU and page faults of a host on one connection,
# counted over the supervisor, its acceptors and all they fork meanwhile.
for name in "${hosts[@]}"; do
  family=$(pgrep -d, -P "${host_pid[$name]}" || true)
  perf stat --inherit -e task-clock,page-faults -p "${host_pid[$name]}${family:+,$family}" -o "$work/$name.stat" &
  stat_pid=$!
  sleep 0.3
  out=$(taskset -c "$load_cpus" wrk -t1 -c1 -d"${seconds}s" -s "$work/$name-close.lua" "${url[$name]}")
  kill -INT "$stat_pid"
  wait "$stat_pid" || true
  python3 - "$name" "$work/$name.stat" "$out" <<'PY'
import re, sys
text = open(sys.argv[2]).read()
ms = float(re.search(r"([\d.,]+)\s+msec task-clock", text).group(1).replace(",", ""))
faults = float(re.search(r"([\d.,]+)\s+page-faults", text).group(1).replace(",", ""))
requests = int(re.search(r"(\d+) requests in", sys.argv[3]).group(1))
print("%s per request on one connection: %.3f ms CPU, %.0f page faults (%d requests)"
      % (sys.argv[1], ms / requests, faults / requests, requests))
PY
done
