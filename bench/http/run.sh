#!/usr/bin/env bash
# Load benchmark of the HTTP host: wrk (2 threads, 16 connections) against
# authenticated modification-time queries of `tarn-webapi serve`, and, in the
# same run, against nginx serving a static file of the same size as the reply.
# Both with "Connection: close": the host serves one request per connection.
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
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The host, single-user, on a free port.
echo "bench" >"$work/file.txt"
cat >"$work/tarn.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $top/build/lib/tarn/modules
port = 0
max_children = 64
CONF
build/bin/tarn-webapi serve --config "$work/tarn.conf" >"$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/host.out" && break; sleep 0.1; done
login=$(grep -o 'http://[^ ]*/login?token=[0-9a-f]*' "$work/host.out")
base=${login%/login*}
token=$(curl -s -c "$work/jar" "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
cookie=$(awk '$6 == "tarn_session" { print $6 "=" $7 }' "$work/jar")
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

summarise() {  # name, wrk output
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ { print $2 }' <<<"$2")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$2")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$2")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$2" || true)
  printf '%-28s %10s req/s   p50 %8s   p99 %8s  %s\n' "$1" "$rps" "$p50" "$p99" "$errors"
}
echo "reply: $reply (${#reply} bytes); ${seconds}s each, wrk -t2 -c16, Connection: close"
nginx_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -H "Connection: close" "http://127.0.0.1:$nginx_port/reply.json")
host_out=$(wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/post.lua" "$base/webapi/entry")
summarise "nginx static file" "$nginx_out"
summarise "tarn-webapi mtime query" "$host_out"
python3 - "$nginx_out" "$host_out" <<'PY'
import re, sys
rate = lambda text: float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
print("ratio to nginx: %.2f" % (rate(sys.argv[2]) / rate(sys.argv[1])))
PY
