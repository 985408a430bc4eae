#!/usr/bin/env bash
# Run by package_test.sh in a namespace of its own: stages the throwaway
# root and runs the steps in it.
#   in_namespace.sh NEW_DEB OLD_DEB|"" SOURCE_DIR CPU_GROUP CPU_KNOB
set -euo pipefail
new=$1 old=$2 source_dir=$3 cpu_group=$4 cpu_knob=$5
skip() { echo "package test skipped: $*"; exit 77; }
mount --make-rprivate /
# A network of its own: the service listens on every address of it.
ip link set lo up || skip "cannot bring up loopback"
top=$(mktemp -d /tmp/tarn-package-root-XXXXXX)
mount -t tmpfs tmpfs "$top" || skip "cannot mount a tmpfs"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
  skip "cannot mount an overlay of /"
root=$top/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/pkg" "$root/pkg/cpu"
# The CPU group (package_test.sh), as /pkg/cpu; its quota knob's name in /pkg/cpu.knob.
mount --bind "$cpu_group" "$root/pkg/cpu"
echo "$cpu_knob" >"$root/pkg/cpu.knob"
cp "$new" "$root/pkg/new.deb"
[ -z "$old" ] || cp "$old" "$root/pkg/old.deb"
cp "$source_dir/tests/package/steps.sh" "$source_dir/tests/package/notify_listener.py" "$root/pkg/"
# What earlier installs by hand left on this machine is not the package's.
rm -rf "$root/etc/tarn" "$root/etc/pam.d/tarn-webapi" "$root/var/lib/tarn" "$root"/usr/local/*/tarn* \
  "$root/usr/local/bin/tarn-webapi" "$root/usr/local/lib/systemd"
exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash /pkg/steps.sh
