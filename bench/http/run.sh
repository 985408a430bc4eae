#!/usr/bin/env bash
# Load benchmark of the HTTP host: wrk (2 threads, 16 connections) against
# authenticated modification-time queries of `tarn-webapi serve`, and, in the
# same run, against nginx serving a static file of the same size as the reply
# and against minimal_fork_server (the least a fork-per-connection server can
# do). All with "Connection: close": the host serves one request per
# connection. Then the host's parent: its mappings, its anonymous memory and,
# when perf is installed, its CPU time per connection and its fork() times.
#   bench/http/run.sh [SECONDS]   (default 10; builds into build/ first)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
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
host_pid=""
nginx_pid=""
minimal_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$minimal_pid" ] && kill "$minimal_pid" 2>/dev/null && wait "$minimal_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The host, single-user, on a free port. As root, every request asks NSS
# whether its user is in the administrators group. A deployed host names a
# group that exists; the benchmark names one that exists and that root is not
# in (nogroup), so requests take the same path as with no such group, without
# the lookup that misses in every NSS source. TARN_BENCH_ADMINISTRATORS
# overrides it, e.g. with a name no group has, to measure that miss.
administrators=${TARN_BENCH_ADMINISTRATORS:-nogroup}
echo "bench" >"$work/file.txt"
cat >"$work/tarn.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $top/build/lib/tarn/modules
port = 0
max_children = 64
administrators = $administrators
CONF
# shellcheck source=../support/host_login.sh
. "$top/bench/support/host_login.sh"
start_host_and_log_in "$work/tarn.conf"
body='{"api":"TARN.Ondel.Property.Mtime","version":1,"method":"get","file":"'"$work"'/file.txt"}'
reply=$(curl -s -H "Cookie: $cookie" -H "X-Tarn-Token: $token" -H 'Content-Type: application/json' -d "$body" "$base/webapi/entry")
case "$reply" in *'"mtime"'*) ;; *) echo "unexpected reply: $reply" >&2; exit 1 ;; esac
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["X-Tarn-Token"] = "$token"
wrk.headers["Connection"] = "close"
LUA

# nginx: a static file as long as the host's reply.
mkdir -p "$work/www" "$work/nginx"
printf '%s' "$reply" >"$work/www/reply.json"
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
nginx_pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/reply.json" >/dev/null && break; sleep 0.1; done

# The minimal fork-per-connection server: the same request, a reply as long.
minimal_port=$(free_port)
build/bin/minimal_fork_server "$minimal_port" &
minimal_pid=$!
for _ in $(seq 50); do curl -sf -d "$body" "http://127.0.0.1:$minimal_port/webapi/entry" >/dev/null && break; sleep 0.1; done

summarise() {  # name, wrk output
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ { print $2 }' <<<"$2")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$2")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$2")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$2" || true)
  printf '%-28s %10s req/s   p50 %8s   p99 %8s  %s\n' "$1" "$rps" "$p50" "$p99" "$errors"
}
echo "reply: $reply (${#reply} bytes); ${seconds}s each, wrk -t2 -c16, Connection: close; administrators = $administrators; load $(cut -d' ' -f1-3 /proc/loadavg)"
nginx_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -H "Connection: close" "http://127.0.0.1:$nginx_port/reply.json")
minimal_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$minimal_port/webapi/entry")
# perf stat only counts (it traces nothing), so it does not slow the parent.
have_perf=""
perf --version >/dev/null 2>&1 && have_perf=1
if [ -n "$have_perf" ]; then
  perf stat --no-inherit -e task-clock -p "$host_pid" -o "$work/parent.stat" &
  stat_pid=$!
fi
host_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "$base/webapi/entry")
if [ -n "$have_perf" ]; then kill -INT "$stat_pid"; wait "$stat_pid" || true; fi
summarise "nginx static file" "$nginx_out"
summarise "minimal fork server" "$minimal_out"
summarise "tarn-webapi mtime query" "$host_out"
python3 - "$nginx_out" "$minimal_out" "$host_out" <<'PY'
import re, sys
rate = lambda text: float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
nginx, minimal, host = (rate(t) for t in sys.argv[1:4])
print("ratio to nginx: %.2f (minimal fork server: %.2f); host to minimal fork server: %.2f"
      % (host / nginx, minimal / nginx, host / minimal))
PY

# The host's parent: every mapping and every page it writes costs each fork.
printf 'parent: %s mappings, %s KiB anonymous; minimal fork server: %s mappings\n' \
  "$(wc -l <"/proc/$host_pid/maps")" "$(awk '/^Anonymous:/ { print $2 }' "/proc/$host_pid/smaps_rollup")" \
  "$(wc -l <"/proc/$minimal_pid/maps")"
if [ -n "$have_perf" ]; then
  python3 - "$work/parent.stat" "$host_out" <<'PY'
import re, sys
ms = float(re.search(r"([\d.,]+)\s+msec task-clock", open(sys.argv[1]).read()).group(1).replace(",", ""))
requests = int(re.search(r"(\d+) requests in", sys.argv[2]).group(1))
print("parent CPU per connection: %.0f us" % (ms * 1000 / requests))
PY
  # fork() of the parent under load. Tracing slows every system call, so
  # these durations are for comparing builds, not absolute.
  perf trace -s -p "$host_pid" -o "$work/parent.trace" -- sleep 4 >/dev/null 2>&1 &
  trace_pid=$!
  sleep 0.5
  wrk -t2 -c16 -d3s -s "$work/post.lua" "$base/webapi/entry" >/dev/null
  wait "$trace_pid" || true
  awk '$1 == "clone" { printf "parent fork() under tracing: %d calls, avg %.0f us, min %.0f us\n", $2, $6 * 1000, $5 * 1000 }' \
    "$work/parent.trace"
fi
