# Sourced by a benchmark that starts servers in the background, once $work
# (its scratch folder) is set: each server's pid goes into pids, and however
# the script ends (an interrupt or a stop signal ends it through exit) every
# one is stopped and waited for, whatever its status (a server stopped by
# its signal ends with 143, which under errexit would end the cleanup at the
# first one and leave the others running), and $work removed. Recorders that
# write their file when interrupted (perf) go into perfs: they are
# interrupted first, while what they follow still runs.
# free_port prints a port free on 127.0.0.1.
pids=()
perfs=()
stop_background() {
  local status=$? pid
  trap - EXIT INT TERM HUP
  set +e
  for pid in "${perfs[@]}"; do kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
  exit "$status"
}
trap stop_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
