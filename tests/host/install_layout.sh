#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR, twice: the PAM service lands where
# PAM reads it, the page where the host looks, the unit's configuration exists and is made from the example,
# and a second install keeps what an administrator changed in it.
#   install_layout.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/tarn-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
[ -f "$dest/etc/pam.d/tarn-webapi" ] || fail "no PAM service in /etc/pam.d"
unit=$(find "$dest" -name tarn-webapi.service)
[ -n "$unit" ] || fail "no systemd unit"
conf=$(sed -n 's/^ExecStart=.* --config \(.*\)$/\1/p' "$unit")
[ -n "$conf" ] || fail "the unit names no configuration"
[ -f "$dest$conf" ] || fail "the unit's configuration $conf is not installed"
cmp -s "$dest$conf" "$dest$conf.example" || fail "$conf is not the example"
bin=$(sed -n 's/^ExecStart=\([^ ]*\) .*$/\1/p' "$unit")
modules=$(dirname "$dest$bin")/../lib/tarn/modules
[ -f "$modules/TARN.Ondel.Property.so" ] || fail "the module is not where the host looks by default"
page=$(dirname "$dest$bin")/../share/tarn/www
[ -f "$page/index.html" ] || fail "the page is not where the host looks by default"
[ "$(stat -c %a "$page/index.html")" = 644 ] || fail "the page's files are not readable by all and writable by root alone"

echo "# changed by the administrator" >>"$dest$conf"
DESTDIR=$dest cmake --install "$build" >/dev/null
grep -q "changed by the administrator" "$dest$conf" || fail "a second install overwrote $conf"
echo "install layout: ok"
