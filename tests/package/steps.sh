#!/usr/bin/env bash
# The steps in the throwaway system (in_namespace.sh): /pkg holds new.deb,
# perhaps old.deb, and the notify listener.
set -euo pipefail
fail() { local what="$*"; echo "FAIL: ${what:0:600}" >&2; [ -f /tmp/serve.log ] && sed 's/^/  serve: /' /tmp/serve.log >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
user=tarn_t_pkg1
password='pkg-Secret-1'
port=8631
base=https://127.0.0.1:$port
jar=/tmp/jar
tok=

# As systemd would: the unit's ExecStart, with NOTIFY_SOCKET; waits for READY=1.
start() {
  local exec
  exec=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tarn-webapi.service)
  [ -n "$exec" ] || fail "the unit has no ExecStart"
  rm -f /run/notify.sock /tmp/notify.log
  python3 /pkg/notify_listener.py /run/notify.sock /tmp/notify.log &
  listener=$!
  for _ in $(seq 50); do [ -S /run/notify.sock ] && break; sleep 0.1; done
  # shellcheck disable=SC2086
  NOTIFY_SOCKET=/run/notify.sock setsid $exec >/tmp/serve.log 2>&1 &
  serve=$!
  # A unit of an older package may not wait for READY=1: then the line
  # that says the host listens.
  notify=$(grep -c '^Type=notify' /lib/systemd/system/tarn-webapi.service || true)
  for _ in $(seq 100); do
    if [ "$notify" -gt 0 ]; then
      grep -q '^READY=1' /tmp/notify.log 2>/dev/null && return 0
    else
      grep -q 'listening on' /tmp/serve.log 2>/dev/null && return 0
    fi
    sleep 0.1
  done
  fail "the service did not say it is ready"
}
stop() {
  kill -TERM "$serve"
  wait "$serve" || true
  if [ "$notify" -gt 0 ]; then
    # The listener may not have written down the last message yet.
    for _ in $(seq 50); do grep -q 'STOPPING=1' /tmp/notify.log && break; sleep 0.1; done
    grep -q 'STOPPING=1' /tmp/notify.log || fail "no STOPPING=1"
  fi
  kill "$listener"
  wait "$listener" 2>/dev/null || true
}
entry() { curl -sk -b "$jar" -c "$jar" -H "X-Tarn-Token: $tok" "$@" "$base/webapi/entry"; }
login() {
  local reply
  rm -f "$jar"
  reply=$(entry -d api=TARN.API.Auth -d version=1 -d method=login -d account="$user" --data-urlencode passwd="$password")
  tok=$(printf '%s' "$reply" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])') ||
    fail "login: $reply"
}
set_mode() { # FILE MODE
  local reply
  reply=$(entry -d api=TARN.Ondel.Property -d version=1 -d method=set --data-urlencode "files=[\"$1\"]" \
    --data-urlencode 'dir_paths=["/pk"]' -d mode="$2")
  printf '%s' "$reply" | grep -q '"success":true' || fail "set $1 $2: $reply"
}
wait_mode() { # FILE MODE
  for _ in $(seq 50); do [ "$(stat -c %a "$1")" = "$2" ] && return 0; sleep 0.1; done
  fail "$1 is $(stat -c %a "$1"), not $2"
}
json() { # EXPR over the reply d read from stdin, e.g. 'd["data"]["taskid"]'
  python3 -c "import json,sys; d=json.load(sys.stdin); print(json.dumps($1))"
}
status() { entry -d api=TARN.Ondel.Property -d version=1 -d method=status -d taskid="$1"; }
finished() { # TASKID: prints true or false
  local reply
  reply=$(status "$1")
  printf '%s' "$reply" | json 'd["data"]["finished"]' || fail "status of $1: $reply"
}
wait_finished() { # TASKID: the final reply of "status"
  local reply
  for _ in $(seq 600); do
    reply=$(status "$1")
    [ "$(printf '%s' "$reply" | json 'd["data"]["finished"]')" = true ] && { printf '%s' "$reply"; return 0; }
    sleep 0.1
  done
  fail "task $1 did not finish: $reply"
}
# PID (every thread of it) held to 2% of one processor (package_test.sh's
# CPU group), or, with "free", the group's bound taken away.
hold() { # PID | free
  local knob
  knob=$(cat /pkg/cpu.knob)
  if [ "$1" = free ]; then
    if [ "$knob" = cpu.max ]; then echo 'max 100000' >/pkg/cpu/cpu.max; else echo -1 >/pkg/cpu/cpu.cfs_quota_us; fi
    return 0
  fi
  if [ "$knob" = cpu.max ]; then echo "2000 100000" >/pkg/cpu/cpu.max; else echo 2000 >/pkg/cpu/cpu.cfs_quota_us; fi
  echo "$1" >/pkg/cpu/cgroup.procs || fail "cannot hold $1 in the CPU group"
}
# A tree of FOLDERS folders of 1,000 empty files each, the user's.
make_tree() { # DIR FOLDERS
  python3 - "$1" "$2" "$(id -u "$user")" "$(id -g "$user")" <<'PY'
import os, sys
top, folders, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
os.mkdir(top)
os.chown(top, uid, gid)
for d in range(folders):
    folder = f"{top}/{d}"
    os.mkdir(folder)
    os.chown(folder, uid, gid)
    for f in range(1000):
        fd = os.open(f"{folder}/{f}", os.O_CREAT | os.O_WRONLY, 0o644)
        os.fchown(fd, uid, gid)
        os.close(fd)
PY
}
# Inode, mode, owner and group of every entry: what an undo must give back.
tree_state() { find "$1" -printf '%i %m %U %G %P\n' | sort | md5sum; }
share() { # NAME PATH
  mkdir -p "$2"
  chown "$user" "$2"
  printf '\n[share %s]\npath = %s\nrw = %s\n' "$1" "$2" "$user" >>/etc/tarn/tarn.conf
}

useradd -m "$user"
# The share on a file system of its own: on the overlay, files report the
# device of the layer they are in and folders the overlay's, so a walk
# would take every file for another mount (402) and leave it.
mkdir -p /srv/pk
mount -t tmpfs tmpfs /srv/pk || fail "cannot mount a tmpfs for the share"
echo "$user:$password" | chpasswd

if [ -f /pkg/old.deb ]; then
  echo "== install the previous package"
  dpkg -i /pkg/old.deb >/dev/null || fail "installing the previous package"
  share pk /srv/pk
  echo "# kept by the upgrade" >>/etc/tarn/tarn.conf
  # One walker, so that the change below is slow enough to be caught running.
  sed -i '/^\[global\]/a walk_workers = 1' /etc/tarn/tarn.conf
  touch /srv/pk/before
  chown "$user" /srv/pk/before
  start
  login
  set_mode /srv/pk/before 600
  wait_mode /srv/pk/before 600
  old_tok=$tok
  cp "$jar" /tmp/jar.old
  echo "== a change that runs through the upgrade"
  make_tree /srv/pk/tree 100
  tree_before=$(tree_state /srv/pk/tree)
  reply=$(entry -d api=TARN.Ondel.Property -d version=1 -d method=set --data-urlencode 'files=["/srv/pk/tree"]' \
    --data-urlencode 'dir_paths=["/pk"]' -d mode=700 -d posix_mode_recur=true)
  running=$(printf '%s' "$reply" | json 'd["data"]["taskid"]' | tr -d '"') || fail "set of the tree: $reply"
  reply=$(status "$running")
  running_pid=$(printf '%s' "$reply" | json 'd["data"]["data"]["pid"]') || fail "the change is not running: $reply"
  hold "$running_pid"
  [ "$(finished "$running")" = false ] || fail "the change of the tree finished before the upgrade"
  stop
  kill -0 "$running_pid" 2>/dev/null || fail "stopping the host ended the change it was running"
  echo "== upgrade"
  dpkg -i /pkg/new.deb >/dev/null || fail "upgrading"
  grep -q '# kept by the upgrade' /etc/tarn/tarn.conf && grep -qx 'walk_workers = 1' /etc/tarn/tarn.conf || fail "the upgrade lost the administrator's tarn.conf"
  start
  cp /tmp/jar.old "$jar"
  tok=$old_tok
  reply=$(entry -d api=TARN.Ondel.Journal -d version=1 -d method=list)
  printf '%s' "$reply" | grep -q '"success":true' || fail "the session did not survive the upgrade: $reply"
  printf '%s' "$reply" | grep -q 'before' || fail "the journal lost the change made before the upgrade: $reply"
  [ "$(finished "$running")" = false ] || fail "the change of the tree is not running after the upgrade"
  hold free
  reply=$(wait_finished "$running")
  [ "$(printf '%s' "$reply" | json 'd["data"]["data"]["result"]')" = '"success"' ] ||
    fail "the change that ran through the upgrade: $reply"
  left=$(find /srv/pk/tree ! -perm 700 | wc -l)
  [ "$left" -eq 0 ] || fail "the change that ran through the upgrade left $left entries unchanged"
  reply=$(entry -d api=TARN.Ondel.Journal -d version=1 -d method=undo -d taskid="$running")
  undo=$(printf '%s' "$reply" | json 'd["data"]["taskid"]' | tr -d '"') || fail "undo: $reply"
  reply=$(wait_finished "$undo")
  [ "$(printf '%s' "$reply" | json 'd["data"]["data"]["result"]')" = '"success"' ] || fail "the undo: $reply"
  [ "$(tree_state /srv/pk/tree)" = "$tree_before" ] || fail "the undo did not put the tree back as it was"
  stop
else
  echo "== install (no previous commit to upgrade from)"
  dpkg -i /pkg/new.deb >/dev/null || fail "installing"
  share pk /srv/pk
fi

echo "== the service"
getent group administrators >/dev/null || fail "postinst made no administrators group"
[ "$(stat -c '%a %U' /var/lib/tarn)" = "755 root" ] || fail "state_dir: $(stat -c '%a %U' /var/lib/tarn)"
[ -L /etc/systemd/system/multi-user.target.wants/tarn-webapi.service ] || fail "the service is not enabled"
systemd-analyze verify /lib/systemd/system/tarn-webapi.service || fail "systemd-analyze verify"
# The background child of a running change is in the unit's control group:
# any other KillMode kills it with the restart of an upgrade (docs/install.md).
grep -qx 'KillMode=process' /lib/systemd/system/tarn-webapi.service || fail "the unit's stop would kill running changes"
ldd /usr/bin/tarn-webapi | grep -q 'libtarnplatform.so => /usr/bin/../lib/tarn/libtarnplatform.so' || fail "the platform library is not found"
start
grep -q 'SHA-256 fingerprint' /tmp/serve.log || fail "the first start printed no fingerprint"
grep -q 'log in at https://' /tmp/serve.log || fail "the first start did not say where to log in"
login
touch /srv/pk/file
chown "$user" /srv/pk/file
set_mode /srv/pk/file 640
wait_mode /srv/pk/file 640

echo "== reload"
share pk2 /srv/pk2
touch /srv/pk2/other
chown "$user" /srv/pk2/other
kill -HUP "$serve"
for _ in $(seq 50); do [ "$(grep -c '^READY=1' /tmp/notify.log)" -ge 2 ] && break; sleep 0.1; done
grep -q '^RELOADING=1 MONOTONIC_USEC=' /tmp/notify.log || fail "no RELOADING=1 on SIGHUP"
[ "$(grep -c '^READY=1' /tmp/notify.log)" -ge 2 ] || fail "no READY=1 after the reload"
reply=$(entry -d api=TARN.Ondel.Property -d version=1 -d method=set --data-urlencode 'files=["/srv/pk2/other"]' \
  --data-urlencode 'dir_paths=["/pk2"]' -d mode=604)
printf '%s' "$reply" | grep -q '"success":true' || fail "the session or the reloaded share: $reply"
wait_mode /srv/pk2/other 604
kill -0 "$serve" || fail "the service ended on SIGHUP"
stop

echo "== remove, purge, install again"
ls /var/lib/tarn/sessions | grep -q . || fail "no sessions kept"
dpkg -r tarn >/dev/null
[ -d /var/lib/tarn/sessions ] && [ -d /var/lib/tarn/tls ] || fail "removal deleted the state"
dpkg -P tarn >/dev/null
[ ! -e /var/lib/tarn ] || fail "purge left /var/lib/tarn"
[ ! -e /etc/tarn/tarn.conf ] || fail "purge left tarn.conf"
dpkg -i /pkg/new.deb >/dev/null
[ -z "$(ls -A /var/lib/tarn)" ] || fail "a second install after purge does not start clean"
share pk /srv/pk
start
login
stop
dpkg -P tarn >/dev/null
userdel -r "$user" 2>/dev/null || true
echo "package: ok"
