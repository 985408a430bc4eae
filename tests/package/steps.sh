#!/usr/bin/env bash
# The steps in the throwaway system (in_namespace.sh): /pkg holds new.deb,
# perhaps old.deb, and the notify listener.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; [ -f /tmp/serve.log ] && sed 's/^/  serve: /' /tmp/serve.log >&2; exit 1; }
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
  [ "$notify" -eq 0 ] || grep -q 'STOPPING=1' /tmp/notify.log || fail "no STOPPING=1"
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
share() { # NAME PATH
  mkdir -p "$2"
  chown "$user" "$2"
  printf '\n[share %s]\npath = %s\nrw = %s\n' "$1" "$2" "$user" >>/etc/tarn/tarn.conf
}

useradd -m "$user"
echo "$user:$password" | chpasswd

if [ -f /pkg/old.deb ]; then
  echo "== install the previous package"
  dpkg -i /pkg/old.deb >/dev/null || fail "installing the previous package"
  share pk /srv/pk
  echo "# kept by the upgrade" >>/etc/tarn/tarn.conf
  touch /srv/pk/before
  chown "$user" /srv/pk/before
  start
  login
  set_mode /srv/pk/before 600
  wait_mode /srv/pk/before 600
  old_tok=$tok
  cp "$jar" /tmp/jar.old
  stop
  echo "== upgrade"
  dpkg -i /pkg/new.deb >/dev/null || fail "upgrading"
  grep -q '# kept by the upgrade' /etc/tarn/tarn.conf || fail "the upgrade lost the administrator's tarn.conf"
  start
  cp /tmp/jar.old "$jar"
  tok=$old_tok
  reply=$(entry -d api=TARN.Ondel.Journal -d version=1 -d method=list)
  printf '%s' "$reply" | grep -q '"success":true' || fail "the session did not survive the upgrade: $reply"
  printf '%s' "$reply" | grep -q 'before' || fail "the journal lost the change made before the upgrade: $reply"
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
