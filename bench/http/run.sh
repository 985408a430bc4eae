#!/usr/bin/env bash
# Load benchmark of the HTTP host: wrk against authenticated
# modification-time queries of `tarn-webapi serve` and, in the same run,
# against nginx serving a static file of the same size as the reply and
# against minimal_fork_server (one parent that accepts and forks, a child
# that writes a fixed reply). All with "Connection: close": the host serves
# one request per connection.
#   bench/http/run.sh [SECONDS] [ROUNDS]   (default 10 and 3; builds build/ first)
# TARN_BENCH_BASE=DIR adds the host of another build folder (e.g. one of an
# earlier commit) to every round, so that both are measured interleaved.
# Each round measures every server at -c64, then the hosts alone at -c1,
# -c4 and -c16 (p50 and p99 at every concurrency), in turn; the summary gives
# the median and the range over the rounds. Last, per request process: CPU
# time and page faults of each host on one connection, counted with perf
# (when installed) over the supervisor, its acceptors and every process they
# fork.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
rounds=${2:-3}
cd "$top"
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null || {
    as_root=(); [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends wrk nginx-light curl python3
    break
  }
done
PATH=$PATH:/usr/sbin
scripts/build.sh build

work=$(mktemp -d /tmp/tarn-bench-XXXXXX)
chmod 0755 "$work"  # nginx workers run as another user
pids=()
# Stops everything started here and removes the work folder, whatever the
# status of the stopped processes (a killed host ends with 143).
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# As root, every request asks NSS whether its user is in the administrators
# group. A deployed host names a group that exists; the benchmark names one
# that exists and that root is not in (nogroup), so requests take the same
# path as with no such group, without the lookup that misses in every NSS
# source. TARN_BENCH_ADMINISTRATORS overrides it.
administrators=${TARN_BENCH_ADMINISTRATORS:-nogroup}
echo "bench" >"$work/file.txt"
body='{"api":"TARN.Ondel.Property.Mtime","version":1,"method":"get","file":"'"$work"'/file.txt"}'

# start_host NAME BUILD_DIR: the host of that build, single-user, on a free
# port, logged in; its address goes to url[NAME], its wrk script to
# $work/NAME.lua, its process to host_pid[NAME]. wrk speaks from 127.0.0.1
# alone, so the cap per address is lifted to max_children.
declare -A url host_pid
start_host() {
  local name=$1 build=$2 login token cookie reply
  cat >"$work/$name.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state-$name
module_dir = $build/lib/tarn/modules
port = 0
max_children = 64
max_per_address = 64
administrators = $administrators
CONF
  "$build/bin/tarn-webapi" serve --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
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
  cat >"$work/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Tarn-Token"] = "$token"
wrk.headers["Connection"] = "close"
LUA
}
hosts=(host)
start_host host "$top/build"
if [ -n "${TARN_BENCH_BASE:-}" ]; then
  hosts+=(base)
  start_host base "$TARN_BENCH_BASE"
fi

# nginx: a static file as long as the host's reply.
mkdir -p "$work/www" "$work/nginx"
cp "$work/reply.json" "$work/www/reply.json"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<NGINX
daemon off;
worker_processes auto;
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
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/reply.json" >/dev/null && break; sleep 0.1; done
minimal_port=$(free_port)
build/bin/minimal_fork_server "$minimal_port" &
pids+=("$!")
for _ in $(seq 50); do curl -sf -d "$body" "http://127.0.0.1:$minimal_port/webapi/entry" >/dev/null && break; sleep 0.1; done
cp "$work/host.lua" "$work/minimal.lua"
url[nginx]=http://127.0.0.1:$nginx_port/reply.json
url[minimal]=http://127.0.0.1:$minimal_port/webapi/entry

# measure NAME CONNECTIONS: one wrk run; appends "NAME c rps p50 p99 errors"
# (milliseconds) to $work/results.
measure() {
  local name=$1 c=$2 threads=2 out script=()
  [ "$c" -lt 2 ] && threads=1
  if [ "$name" = nginx ]; then script=(-H "Connection: close"); else script=(-s "$work/${name}.lua"); fi
  out=$(wrk -t"$threads" -c"$c" -d"${seconds}s" --latency "${script[@]}" "${url[$name]}")
  python3 - "$name" "$c" "$out" >>"$work/results" <<'PY'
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

echo "${seconds}s each, ${rounds} rounds, Connection: close; administrators = $administrators; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
for round in $(seq "$rounds"); do
  for name in nginx minimal "${hosts[@]}"; do measure "$name" 64; done
  for c in 1 4 16; do
    for name in "${hosts[@]}"; do measure "$name" "$c"; done
  done
  echo "round $round done; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
python3 - "$work/results" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, c, rate, p50, p99, errors = line.split()
    runs[(name, int(c))].append((float(rate), float(p50), float(p99), int(errors)))
def spread(values, fmt):
    return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (statistics.median(values), min(values), max(values))
print("%-9s %4s  %-26s %-24s %-24s %s" % ("server", "conn", "req/s median (range)", "p50 ms", "p99 ms", "errors"))
for (name, c), values in sorted(runs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
    rates, p50s, p99s, errors = zip(*values)
    print("%-9s %4d  %-26s %-24s %-24s %d" % (name, c, spread(rates, "%.0f"), spread(p50s, "%.2f"),
                                              spread(p99s, "%.2f"), sum(errors)))
# Ratios within each round (the same minutes), then their median and range.
def ratio(a, b):
    r = [x[0] / y[0] for x, y in zip(runs[(a, 64)], runs[(b, 64)])]
    return "%.2f (%.2f-%.2f)" % (statistics.median(r), min(r), max(r)) if r else "-"
print("at -c64: host/nginx %s; host/minimal %s; minimal/nginx %s" % (ratio("host", "nginx"), ratio("host", "minimal"),
                                                                   ratio("minimal", "nginx")))
if ("base", 64) in runs:
    print("at -c64: host/base %s; base/nginx %s" % (ratio("host", "base"), ratio("base", "nginx")))
PY

# Per request process: CPU and page faults of a host on one connection,
# counted over the supervisor, its acceptors and all they fork meanwhile.
if perf --version >/dev/null 2>&1; then
  for name in "${hosts[@]}"; do
    family=$(pgrep -d, -P "${host_pid[$name]}" || true)
    perf stat --inherit -e task-clock,page-faults -p "${host_pid[$name]}${family:+,$family}" -o "$work/$name.stat" &
    stat_pid=$!
    sleep 0.3
    out=$(wrk -t1 -c1 -d"${seconds}s" -s "$work/$name.lua" "${url[$name]}")
    kill -INT "$stat_pid"
    wait "$stat_pid" || true
    python3 - "$name" "$work/$name.stat" "$out" <<'PY'
import re, sys
text = open(sys.argv[2]).read()
ms = float(re.search(r"([\d.,]+)\s+msec task-clock", text).group(1).replace(",", ""))
faults = float(re.search(r"([\d.,]+)\s+page-faults", text).group(1).replace(",", ""))
requests = int(re.search(r"(\d+) requests in", sys.argv[3]).group(1))
print("%s per request on one connection: %.2f ms CPU, %.0f page faults (%d requests)"
      % (sys.argv[1], ms / requests, faults / requests, requests))
PY
  done
fi
