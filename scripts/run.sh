#!/usr/bin/env bash
# Builds everything and runs the product on its embedded default: a local
# configuration in ./demo (single-user mode, a demo share of a few folders and
# files) and `tarn-webapi serve` on 127.0.0.1:8631, which also serves the web
# page (build/share/tarn/www).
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
# Enough files that a recursive change runs long enough to follow and stop.
if [ ! -d "$share/Archive" ]; then
  mkdir -p "$share/Archive"
  (cd "$share/Archive" && for d in $(seq -w 1 200); do mkdir "$d" && (cd "$d" && touch $(seq -f "file%04g" 1 1000)); done)
fi
cat >"$demo/tarn.conf" <<CONF
# Embedded default: single-user mode, one demo share.
[global]
mode = single-user
listen_address = 127.0.0.1
port = ${TARN_PORT:-8631}
state_dir = $demo/state
module_dir = $top/build/lib/tarn/modules

[share demo]
path = $share
CONF
chmod 0755 "$top/build/lib/tarn/modules"

# The HTTP host, single-user, on loopback at the documented port (8631;
# TARN_PORT picks another). It prints the one-time login address; Ctrl-C stops it.
echo "Demo share: $share"
echo "Open the login address printed below in a browser: the page offers a \"Log in\" button."
echo "(The same address answers curl with the session as JSON.)"
exec build/bin/tarn-webapi serve --config "$demo/tarn.conf"
