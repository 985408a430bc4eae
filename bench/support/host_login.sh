# Sourced by the benchmarks that speak HTTP to the host. From the top folder,
# start_host_and_log_in CONF starts `build/bin/tarn-webapi serve --config CONF`
# in the background (its output in $work/host.out), waits until it listens,
# opens its one-time login address and sets host_pid, base (the address
# without a path), token and cookie for the requests that follow.
start_host_and_log_in() {
  build/bin/tarn-webapi serve --config "$1" >"$work/host.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/host.out" && break; sleep 0.1; done
  local login
  login=$(grep -o 'http://[^ ]*/login?token=[0-9a-f]*' "$work/host.out")
  base=${login%/login*}
  token=$(curl -s -c "$work/jar" "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
  cookie=$(awk '$6 == "tarn_session" { print $6 "=" $7 }' "$work/jar")
}

# entry JSON posts one request of the logged-in session and prints the reply.
entry() { curl -s -H "Cookie: $cookie" -H "X-Tarn-Token: $token" -H 'Content-Type: application/json' -d "$1" "$base/webapi/entry"; }
now() { date +%s.%N; }
# started_task reads a starting reply on its input and prints its task id.
started_task() { python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["taskid"])'; }
# await_task ID polls the task's "status" until it has finished and prints
# that last reply.
await_task() {
  local status
  while :; do
    status=$(entry "{\"api\":\"TARN.Ondel.Property\",\"version\":1,\"method\":\"status\",\"taskid\":\"$1\"}")
    case "$status" in *'"finished":true'*) break ;; esac
    sleep 0.01
  done
  printf '%s\n' "$status"
}
