#!/usr/bin/env bash
# Failing logins and trickled bodies against a host in system mode, with the
# time to answer one request from another address (login_flood.py), for this
# tree's host and, interleaved round by round, the host of an earlier commit.
#   bench/http/login_flood.sh [ROUNDS]   (default 5; as root: it makes the
#                                         account tarn_t_loginbench and removes it)
# TARN_BENCH_BASE_COMMIT (default main; "none" leaves it out) is built once into
# ${TMPDIR:-/tmp}/tarn-bench-base-COMMIT, as run.sh does.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/http
rounds=${1:-5}
base_commit=${TARN_BENCH_BASE_COMMIT:-main}
account=tarn_t_loginbench
cd "$top"
[ "$(id -u)" -eq 0 ] || { echo "login_flood.sh: needs root (PAM checks passwords, an account is made)" >&2; exit 1; }
scripts/build.sh build | tail -n 1

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench-XXXXXX")
chmod 0755 "$work"
pids=()
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM HUP
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  userdel "$account" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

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

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
userdel "$account" 2>/dev/null || true
useradd -M -N -s /usr/sbin/nologin "$account"
echo "$account:$password" | chpasswd
mkdir -p "$work/pam.d"
printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$work/pam.d/tarn-bench"
echo "bench" >"$work/file.txt"
body='{"api":"TARN.Ondel.Property.Mtime","version":1,"method":"get","file":"'"$work"'/file.txt"}'

# start_host NAME BUILD_DIR: the host of that build in system mode with the
# default limits, on a free port, logged in as $account from 127.0.0.9.
declare -A port
start_host() {
  local name=$1 build=$2 login reply
  cat >"$work/$name.conf" <<CONF
[global]
mode = system
state_dir = $work/state-$name
module_dir = $build/lib/tarn/modules
port = 0
administrators = nogroup
pam_service = tarn-bench
pam_config_dir = $work/pam.d
CONF
  TARN_LOG_FILE=$work/$name.log "$build/bin/tarn-webapi" serve --config "$work/$name.conf" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q "listening on" "$work/$name.out" && break; sleep 0.1; done
  port[$name]=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/$name.out" | grep -o '[0-9]*$')
  login='{"api":"TARN.API.Auth","version":1,"method":"login","account":"'$account'","passwd":"'$password'"}'
  reply=$(curl -s --interface 127.0.0.9 -c "$work/$name.jar" -H 'Content-Type: application/json' -d "$login" \
    "http://127.0.0.1:${port[$name]}/webapi/entry")
  token=$(printf '%s' "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
  printf '%s\n%s\n' "$(awk '$6 == "tarn_session" { print $6 "=" $7 }' "$work/$name.jar")" "$token" >"$work/$name.session"
}
hosts=(host)
start_host host "$top/build"
if [ -n "$base_build" ]; then
  hosts+=(base)
  start_host base "$base_build"
fi
echo "$(nproc) processors; $rounds rounds; base ${base_build:-none}; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for name in "${hosts[@]}"; do
    echo "$name, round $round:"
    python3 "$here/login_flood.py" "${port[$name]}" "$work/$name.session" "$body" 1 "$account" "$work/$name.times" |
      grep "^round"
  done
done
for name in "${hosts[@]}"; do
  python3 - "$name" "$work/$name.times" <<'PY'
import statistics, sys
times = sorted(float(line) for line in open(sys.argv[2]))
p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
print("%s over all rounds: %d requests from 127.0.0.9, median %.1f ms, p99 %.1f ms, max %.1f ms"
      % (sys.argv[1], len(times), statistics.median(times), p99, times[-1]))
PY
done
