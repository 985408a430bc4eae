#!/usr/bin/env bash
# The Debian package in a throwaway system: this machine's own root file
# system under an overlay whose changes live in memory, in a mount and
# process namespace of the test's own, so that installing, purging and
# every account made there leave nothing behind. In it: install the
# previous commit's package, use it, upgrade to this one, start the service
# from its unit's own command line as systemd would (with a notify socket),
# log in over HTTPS through PAM, change a file, reload, remove, purge and
# install again.
#   package_test.sh SOURCE_DIR
# Exits 77 (skipped) when it cannot stage the throwaway system.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
skip() { echo "package test skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in unshare dpkg-deb curl python3 lintian systemd-analyze ip; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
git -C "$source_dir" rev-parse HEAD >/dev/null 2>&1 || skip "not a git checkout"

out=$(mktemp -d /tmp/tarn-package-XXXXXX)
trap 'rm -rf "$out"' EXIT
new=$("$source_dir/scripts/package.sh" --out "$out/new" | tail -n 1)
old=
if git -C "$source_dir" rev-parse -q --verify HEAD~1 >/dev/null; then
  old=$("$source_dir/scripts/package.sh" --commit HEAD~1 --out "$out/old" | tail -n 1)
fi
lint=$(lintian "$new" 2>&1 | grep -v 'running with root privileges' || true)
if printf '%s\n' "$lint" | grep -q '^E:'; then
  echo "FAIL: lintian: $lint" >&2
  exit 1
fi

unshare --mount --pid --net --fork --mount-proc=/proc true 2>/dev/null || skip "cannot make a mount and process namespace"
unshare --mount --pid --net --fork bash "$source_dir/tests/package/in_namespace.sh" "$new" "$old" "$source_dir"
