#!/usr/bin/env bash
# Builds everything and runs the product on its embedded default: a local
# configuration in ./demo with a demo share of a few folders and files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build

demo=$top/demo
share=$demo/share
mkdir -p "$share/Documents/reports" "$share/Photos" "$demo/state"
echo "quarterly figures" >"$share/Documents/reports/q3.txt"
echo "notes" >"$share/Documents/notes.txt"
echo "not really a picture" >"$share/Photos/beach.jpg"
cat >"$demo/tarn.conf" <<CONF
# Embedded default: single-user mode, one demo share.
[global]
mode = single-user
state_dir = $demo/state
module_dir = $top/build/lib/tarn/modules

[share demo]
path = $share
CONF
chmod 0755 "$top/build/lib/tarn/modules"

user=$(id -un)
webapi=(build/bin/tarn-webapi call --config "$demo/tarn.conf" --user "$user")
run() {
  echo "\$ tarn-webapi call --user $user $*"
  "${webapi[@]}" "$@" || true
  echo
}
run TARN.Ondel.Property.Mtime 1 get "file=$share/Documents/notes.txt"
run TARN.Ondel.Property.Mtime 1 get "file=$share/no-such-file"
run TARN.Ondel.Property 1 set 'files=["'"$share"'/Photos"]' 'dir_paths=["'"$share"'"]' mode=rwx
