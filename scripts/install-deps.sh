#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# they are missing. Uses sudo when not run as root; without root and without
# sudo it names the missing packages and the command to run as root, and
# exits with status 1.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjsoncpp-dev libacl1-dev libboost-dev libpam0g-dev libsqlite3-dev nettle-dev libgnutls28-dev
  libgtest-dev libgmock-dev
  acl curl e2fsprogs gnutls-bin jq passwd sqlite3 util-linux
  clang-format clang-tidy
  dpkg-dev lintian iproute2 python3
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some Node.js packages carry npm themselves; Debian's own needs its npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    cat >&2 <<MESSAGE
install-deps: these Debian packages are missing: ${missing[*]}
Not root, and sudo is not installed. Install them as root:
  apt-get update && apt-get install --no-install-recommends ${missing[*]}
then run this again.
MESSAGE
    exit 1
  fi
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
