#!/usr/bin/env bash
# scripts/install-deps.sh run by an unprivileged user on a machine without
# sudo, with a package missing: it names the package and the command to run
# as root, and exits with status 1 (not 127 from a missing sudo). The PATH
# holds only the tools the script needs and a dpkg-query that reports one
# package as not installed. Needs root to become nobody; skips otherwise.
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps without sudo: skipped (needs root to run as nobody)"
  exit 0
fi
work=$(mktemp -d /tmp/tarn-install-deps-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

missing=libgmock-dev
mkdir "$work/bin"
for tool in bash grep id cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
cat >"$work/bin/dpkg-query" <<FAKE
#!/bin/sh
# dpkg-query -W -f='\${Status}' PACKAGE
for last; do :; done
[ "\$last" = "$missing" ] && exit 1
printf 'install ok installed'
FAKE
chmod +x "$work/bin/dpkg-query"
cp "$source_dir/scripts/install-deps.sh" "$work/install-deps.sh"
chmod -R a+rX "$work"

status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  /usr/bin/env -i PATH="$work/bin" bash "$work/install-deps.sh" >"$work/out" 2>&1 || status=$?
out=$(cat "$work/out")
[ "$status" -eq 1 ] || fail "exit status $status, not 1: $out"
[[ $out == *"missing: $missing"* ]] || fail "the missing package is not named: $out"
[[ $out == *"apt-get install --no-install-recommends $missing"* ]] || fail "no command to run as root: $out"
[[ $out != *"command not found"* ]] || fail "a command was not found: $out"
echo "install-deps without sudo: ok"
