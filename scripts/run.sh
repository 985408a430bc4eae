#!/usr/bin/env bash
# Builds what the product needs to run and runs it on its embedded default: a
# local configuration in ./demo (single-user mode, a demo share of a few
# folders and files) and `tarn-webapi serve` on 127.0.0.1:8631, which also
# serves the web page (build/share/tarn/www). The tests and benchmarks are
# scripts/test.sh's: they are configured in build/ as always, not built here.
# One line per step; the build's own output goes to build/run.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
log=$top/build/run.log
mkdir -p build
: >"$log"

# Runs one step with its output in the log; on failure shows the log's end.
step() {
  local what=$1
  shift
  printf '%s… ' "$what"
  local started=$SECONDS
  if "$@" >>"$log" 2>&1; then
    echo "done ($((SECONDS - started)) s)"
  else
    echo "failed; the end of $log:"
    tail -n 30 "$log"
    exit 1
  fi
}

# The host, its modules, the TLS library it loads for HTTPS, and the page.
product=(tarn-webapi ondel_property ondel_list ondel_preview ondel_journal tarntls tarn_www)
step "Checking the Debian packages" scripts/install-deps.sh
step "Configuring build/" cmake -S "$top" -B build -G Ninja
step "Building the host, its modules and the page" cmake --build build --target "${product[@]}" -- -j"$(nproc)"

demo=$top/demo
share=$demo/share
mkdir -p "$share/Documents/reports" "$share/Photos" "$demo/state"
echo "quarterly figures" >"$share/Documents/reports/q3.txt"
echo "notes" >"$share/Documents/notes.txt"
echo "not really a picture" >"$share/Photos/beach.jpg"
# Enough files that a recursive change runs long enough to follow and stop.
make_archive() {
  mkdir -p "$share/Archive.new"
  (cd "$share/Archive.new" && for d in $(seq -w 1 200); do mkdir "$d" && (cd "$d" && touch $(seq -f "file%04g" 1 1000)); done)
  mv "$share/Archive.new" "$share/Archive"
}
if [ ! -d "$share/Archive" ]; then
  rm -rf "$share/Archive.new"
  step "Making the demo share (200,000 files in Archive)" make_archive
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
echo "Each address logs in once. For a new one (after a logout or an idle timeout), run as $(id -un):"
echo "  build/bin/tarn-webapi login-address --config $demo/tarn.conf"
if [ "$(id -u)" -eq 0 ]; then
  echo "Note: this host runs as root, so the page acts as root: every change it makes is made as root."
else
  echo "Note: this host runs as $(id -un); one started as root would let the page act as root."
fi
exec build/bin/tarn-webapi serve --config "$demo/tarn.conf"
