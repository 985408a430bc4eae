#!/usr/bin/env bash
# The Debian package in a throwaway system: this machine's own root file
# system under an overlay whose changes live in memory, in a mount and
# process namespace of the test's own, so that installing, purging and
# every account made there leave nothing behind. In it: install the
# previous commit's package, use it, start a change of a tree that is still
# running while the package is upgraded, upgrade to this one, follow that
# change through the new host and undo it, start the service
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

# A CPU group (cgroup v1 "cpu", or v2 with the cpu controller) that holds
# the background child of a "set" to a sliver of one processor, so that it
# is still running while the package is upgraded, however fast the machine.
if [ -e /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
  cpu_group=/sys/fs/cgroup/cpu/tarn-package-$$ cpu_knob=cpu.cfs_quota_us
elif grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
  cpu_group=/sys/fs/cgroup/tarn-package-$$ cpu_knob=cpu.max
else
  skip "no CPU control group to hold a running change in"
fi
mkdir "$cpu_group" || skip "cannot make a CPU control group"
out=$(mktemp -d /tmp/tarn-package-XXXXXX)
cleanup() {
  rm -rf "$out"
  # What it held ends with the namespace; it may be on its way out for a moment.
  for _ in $(seq 30); do rmdir "$cpu_group" 2>/dev/null && break; sleep 0.1; done
}
trap cleanup EXIT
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
unshare --mount --pid --net --fork bash "$source_dir/tests/package/in_namespace.sh" "$new" "$old" "$source_dir" \
  "$cpu_group" "$cpu_knob"
