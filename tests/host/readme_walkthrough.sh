#!/usr/bin/env bash
# Follows the README's curl walkthrough literally against the built host: the
# commands between `<!-- walkthrough -->` and `<!-- /walkthrough -->` run in
# order, in one shell, from a scratch checkout that holds a demo like
# scripts/run.sh's (smaller trees), and each reply must have the shape the
# README shows below its command.
#   readme_walkthrough.sh SOURCE_DIR BUILD_DIR
#
# What the README may leave to the reader, and what this script puts there:
#   <the address run.sh printed>   the host's one-time login address
#   <the KEY of that reply>        the value of KEY in the previous reply
#   127.0.0.1:8631                 the port this host listens on
# A reply's shape is its JSON with every string and number replaced by its
# type, except the values of "success", "finished", "running", "result" and
# "code", which must be equal. "applyPath" may be null (no path handled
# yet). A "status" shown with the final outcome is repeated while the change
# still runs.
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d /tmp/tarn-walkthrough-XXXXXX)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v jq >/dev/null || fail "jq is needed (scripts/install-deps.sh installs it)"

# The walkthrough: one file per command (continuation lines joined as the
# shell joins them) and one per reply shown.
steps=$work/steps
mkdir "$steps"
awk -v dir="$steps" '
  /^<!-- walkthrough -->$/ { inside = 1; next }
  /^<!-- \/walkthrough -->$/ { inside = 0; next }
  !inside || !/^    / { open = 0; next }
  { line = substr($0, 5) }
  continued { print line > (dir "/" n ".cmd"); continued = (line ~ /\\$/); next }
  /^    \$ / {
    n++; line = substr(line, 3); print line > (dir "/" n ".cmd")
    continued = (line ~ /\\$/); open = 1; next
  }
  open { print line > (dir "/" n ".reply") }
' "$source_dir/README.md"
count=$(find "$steps" -name '*.cmd' | wc -l)
[ "$count" -gt 0 ] || fail "README.md has no walkthrough between <!-- walkthrough --> markers"

# A checkout with the demo: the demo's files and share, trees large enough to
# be running when the next command arrives, and the host on a free port.
checkout=$work/checkout
share=$checkout/demo/share
mkdir -p "$share/Documents" "$checkout/demo/state"
echo "notes" >"$share/Documents/notes.txt"
for tree in Archive Big; do
  mkdir "$share/$tree"
  (cd "$share/$tree" && for d in $(seq -w 1 60); do mkdir "$d" && (cd "$d" && touch $(seq -f file%04g 1 1000)); done)
done
cat >"$checkout/demo/tarn.conf" <<CONF
[global]
mode = single-user
listen_address = 127.0.0.1
port = 0
state_dir = $checkout/demo/state
module_dir = $build/lib/tarn/modules

[share demo]
path = $share
CONF
"$build/bin/tarn-webapi" serve --config "$checkout/demo/tarn.conf" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 1 150); do
  grep -q "listening on" "$work/host.log" && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host did not start: $(cat "$work/host.log")"
  sleep 0.1
done
port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/host.log")
login=$(grep -o 'http://[^ ]*/login?token=[0-9a-f]*' "$work/host.log" || true)
[ -n "$port" ] && [ -n "$login" ] || fail "the host printed no port or login address: $(cat "$work/host.log")"

shape_filter='
  def shape(key):
    if type == "object" then with_entries(.key as $k | .value |= shape($k))
    elif type == "array" then map(shape(""))
    elif type == "boolean" or (key | IN("result", "code", "running")) then .
    elif type == "null" and key == "applyPath" then "string"
    else type end;
  shape("")'
shape() { jq -S -c "$shape_filter" 2>/dev/null <<<"$1"; }

cd "$checkout"
previous=
ended_early=no
for i in $(seq 1 "$count"); do
  command=$(cat "$steps/$i.cmd")
  command=${command//127.0.0.1:8631/127.0.0.1:$port}
  command=${command//<the address run.sh printed>/$login}
  while [[ $command =~ \<the\ ([a-z_]+)\ of\ that\ reply\> ]]; do
    key=${BASH_REMATCH[1]}
    value=$(jq -r --arg k "$key" '[.. | objects | .[$k]? | select(. != null)][0] // empty' <<<"$previous" 2>/dev/null)
    [ -n "$value" ] || fail "step $i: the previous reply has no \"$key\": $previous"
    command=${command//"${BASH_REMATCH[0]}"/$value}
  done
  [[ $command != *"<"*">"* ]] || fail "step $i: a placeholder this script does not know: $command"

  expected=
  [ -f "$steps/$i.reply" ] && expected=$(cat "$steps/$i.reply")
  deadline=$((SECONDS + 60))
  while :; do
    status=0
    eval "$command" >"$work/out" 2>&1 || status=$?
    actual=$(cat "$work/out")
    [ "$status" -eq 0 ] || fail "step $i exited with $status: $command
$actual"
    [ -n "$expected" ] || [ -z "$actual" ] || fail "step $i printed what the README does not show: $actual"
    [ -n "$expected" ] || break
    want=$(shape "$expected") || fail "step $i: the README's reply is not JSON: $expected"
    got=$(shape "$actual") || got="(not JSON) $actual"
    [ "$got" != "$want" ] || break
    # The tree to stop can be done before the stop arrives on a slow or busy
    # machine. Then the replies are the ones the README gives for a change
    # that has ended: a "status" that should see it running finds it
    # finished (and the task gone, so the "stop" finds none), or the "stop"
    # comes first and answers 401 with the outcome.
    if [[ $command == *method=status* ]] && [ "$(jq '.data.finished' <<<"$expected")" = false ] &&
      [ "$got" = "$(shape '{"success":true,"data":{"applyPath":"x","data":{"pid":1,"result":"success","taskid":"x"},"finished":true}}')" ]; then
      ended_early=yes
      break
    fi
    if [[ $command == *method=stop* ]] && [ "$(jq -r '.data.result // empty' <<<"$expected")" = cancel ]; then
      [ "$got" != "$(shape '{"success":false,"error":{"code":401,"detail":{"pid":1,"result":"success","taskid":"x"}}}')" ] || break
      [ "$ended_early" != yes ] || [ "$got" != "$(shape '{"success":true,"data":{"finished":true}}')" ] || break
    fi
    if [[ $command == *method=status* ]] && [ "$(jq '.data.finished' <<<"$expected")" = true ] &&
      [ "$(jq '.data.finished' <<<"$actual" 2>/dev/null)" = false ] && [ "$SECONDS" -lt "$deadline" ]; then
      sleep 0.2
      continue
    fi
    fail "step $i: $command
  answered $actual
  the README shows $expected"
  done
  previous=$actual
done

left=$(ls -A "$checkout")
[ "$left" = demo ] || fail "the walkthrough left files in the checkout: $(echo $left)"
echo "README walkthrough: $count commands ok"
