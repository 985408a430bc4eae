#!/usr/bin/env bash
# HTTPS connections per second of `tarn-webapi serve` and, in the same run,
# of nginx with the host's own certificate and key (ECDSA P-256, copied):
# full handshakes and resumed ones (session tickets), at -c16 and -c64, each
# connection one GET of /favicon.svg with "Connection: close". handshakes.c
# is the client (GnuTLS, threads on 127.0.0.1).
#   bench/tls/handshakes.sh [SECONDS] [ROUNDS] [PRIORITY]
#   (default 5, 3, TLS 1.3 only; builds build/ first)
# Each round measures every case once, the servers in an order that turns
# from round to round; the summary gives the median and range of the rounds.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-5}
rounds=${2:-3}
priority=${3:-NORMAL:-VERS-ALL:+VERS-TLS1.3}
cd "$top"

# From Debian: nginx (nginx-light), curl, python3, pkg-config and GnuTLS's
# headers (libgnutls28-dev, which scripts/install-deps.sh installs).
PATH=$PATH:/usr/sbin
for tool in nginx curl python3 pkg-config; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done
scripts/build.sh build | tail -n 1

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-tls-XXXXXX")
chmod 0755 "$work" # nginx workers run as another user
source "$top/bench/support/background.sh"

gcc -O2 -o "$work/handshakes" bench/tls/handshakes.c $(pkg-config --cflags --libs gnutls) -lpthread

# The host: its own certificate, room for -c64 from one address.
cat >"$work/host.conf" <<CONF
[global]
mode = single-user
state_dir = $work/state
module_dir = $top/build/lib/tarn/modules
port = 0
tls = on
max_children = 128
max_per_address = 128
CONF
build/bin/tarn-webapi serve --config "$work/host.conf" >"$work/host.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "listening on" "$work/host.out" && break; sleep 0.1; done
host_port=$(grep -o 'listening on https://127.0.0.1:[0-9]*' "$work/host.out" | grep -o '[0-9]*$')

# nginx: the same file, certificate and key.
mkdir -p "$work/www" "$work/nginx"
cp build/share/tarn/www/favicon.svg "$work/www/"
cp "$work/state/tls/certificate.pem" "$work/state/tls/key.pem" "$work/nginx/"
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
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/nginx/certificate.pem;
    ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_tickets on;
    root $work/www;
  }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 50); do curl -skf "https://127.0.0.1:$nginx_port/favicon.svg" >/dev/null && break; sleep 0.1; done
curl -skf "https://127.0.0.1:$host_port/favicon.svg" >/dev/null

declare -A port=([host]=$host_port [nginx]=$nginx_port)
servers=(host nginx)
echo "$(nproc) processors; ${seconds}s each, ${rounds} rounds; $priority; load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/results"
for round in $(seq "$rounds"); do
  for mode in full resumed; do
    for c in 16 64; do
      for i in "${!servers[@]}"; do
        name=${servers[$(((i + round) % ${#servers[@]}))]}
        echo "$name $mode $c $("$work/handshakes" "${port[$name]}" /favicon.svg "$mode" "$c" "$seconds" "$priority")" \
          >>"$work/results"
      done
    done
  done
  echo "round $round done; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, mode, c, rate, p50, p99, failed, resumed = line.split()
    rows.setdefault((mode, int(c), name), []).append((float(rate), float(p50), float(p99), int(failed), int(resumed)))
print("| handshake | -c | server | conn/s median (range) | p50 ms | p99 ms | failed | resumed | host/nginx |")
print("|---|---|---|---|---|---|---|---|---|")
for (mode, c, name), runs in sorted(rows.items()):
    rates = [r[0] for r in runs]
    med = statistics.median(rates)
    other = rows.get((mode, c, "nginx"))
    ratio = "%.2f" % (med / statistics.median([r[0] for r in other])) if name == "host" and other else ""
    print("| %s | %d | %s | %.0f (%.0f-%.0f) | %.2f | %.2f | %d | %d | %s |" % (
        mode, c, name, med, min(rates), max(rates), statistics.median([r[1] for r in runs]),
        statistics.median([r[2] for r in runs]), sum(r[3] for r in runs), sum(r[4] for r in runs), ratio))
PY
