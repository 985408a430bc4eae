#!/usr/bin/env bash
# Builds the Debian package from a clean copy of a commit:
#   scripts/package.sh [--commit REV] [--out DIR]
# REV defaults to HEAD; the package lands in DIR (default build-package/) as
# tarn_<version>_<arch>.deb, and its path is the last line printed. The
# version comes from the repository: the last tag vX.Y[...] (with the
# commits since it and the commit), else 0.0~git<commits>.g<commit>, so that
# a later commit's package is newer than an earlier one's. The packaging
# rules are this tree's (packaging/), whatever commit is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
commit=HEAD
out=$top/build-package
while [ $# -gt 0 ]; do
  case $1 in
    --commit) commit=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--commit REV] [--out DIR]" >&2; exit 2 ;;
  esac
done
for tool in dpkg-deb dpkg-shlibdeps python3 git; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

git=(git -C "$top")
hash=$("${git[@]}" rev-parse --short=10 "$commit^{commit}")
if tag=$("${git[@]}" describe --tags --match 'v[0-9]*' --abbrev=0 "$commit" 2>/dev/null); then
  since=$("${git[@]}" rev-list --count "$tag..$commit")
  version=${tag#v}
  [ "$since" -eq 0 ] || version="$version+$since.g$hash"
else
  version="0.0~git$("${git[@]}" rev-list --count "$commit").g$hash"
fi
arch=$(dpkg --print-architecture)

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/work-XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
stage=$work/debian/tarn # where dpkg-shlibdeps looks for the package's own files
mkdir -p "$src" "$stage"
"${git[@]}" archive "$commit" | tar -x -C "$src"
# The page's pinned npm packages, as they are here, rather than fetched again.
[ -d "$top/node_modules" ] && cp -a "$top/node_modules" "$src/node_modules"

echo "package: building tarn $version from $hash" >&2
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR=lib/tarn -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_BENCH=OFF \
  -Wno-dev >/dev/null
if ! cmake --build "$work/build" -- -j"$(nproc)" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "package: the build of $commit failed" >&2
  exit 1
fi
DESTDIR=$stage cmake --install "$work/build" >/dev/null

# The configuration is the package's own, made from docs/config.md: every
# key commented as the page explains it. No copy beside it: dpkg keeps
# the administrator's edits (a conffile).
rm -f "$stage/etc/tarn/tarn.conf.example"
python3 "$top/packaging/conf_from_docs.py" "$src/docs/config.md" >"$stage/etc/tarn/tarn.conf"
chmod 0644 "$stage/etc/tarn/tarn.conf"
# Debian 12 keeps units under /lib (its usr-merge is not complete in dpkg).
if [ -d "$stage/usr/lib/systemd" ]; then
  mkdir -p "$stage/lib"
  mv "$stage/usr/lib/systemd" "$stage/lib/systemd"
fi

# Manual pages from docs/ (the commit's own, else this tree's).
manual() { # SOURCE NAME SECTION WHATIS
  local page=$src/docs/$1
  [ -f "$page" ] || page=$top/docs/$1
  mkdir -p "$stage/usr/share/man/man$3"
  python3 "$top/packaging/md2man.py" "$page" "$2" "$3" "$version" "$4" | gzip -9n >"$stage/usr/share/man/man$3/$2.$3.gz"
}
manual tarn-webapi.md tarn-webapi 8 "web file manager host of a NAS"
manual config.md tarn.conf 5 "configuration of tarn-webapi"

doc=$stage/usr/share/doc/tarn
mkdir -p "$doc" "$stage/usr/share/lintian/overrides"
maintainer="$("${git[@]}" log -1 --format='%an <%ae>' "$commit")"
sed "s|@COPYRIGHT@|$("${git[@]}" log -1 --format=%cd --date=format:%Y "$commit") $maintainer|" \
  "$top/packaging/debian/copyright" >"$doc/copyright"
{
  echo "tarn ($version) unstable; urgency=medium"
  echo
  "${git[@]}" log -20 --format=%s "$commit" | while IFS= read -r subject; do
    printf '%s\n' "$subject" | fold -s -w 74 | sed -e '1s/^/  * /' -e '2,$s/^/    /'
  done
  echo
  echo " -- $maintainer  $("${git[@]}" log -1 --format=%cD "$commit")"
} | gzip -9n >"$doc/changelog.gz"
cp "$top/packaging/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/tarn"

# Debug information stays in the build; the package carries none.
find "$stage" -type f \( -name '*.so' -o -path '*/bin/*' \) -exec \
  strip --strip-unneeded --remove-section=.comment --remove-section=.note {} +
find "$stage" -type d -exec chmod 0755 {} +

mkdir -p "$stage/DEBIAN"
for script in postinst prerm postrm; do install -m 0755 "$top/packaging/debian/$script" "$stage/DEBIAN/"; done
install -m 0644 "$top/packaging/debian/conffiles" "$stage/DEBIAN/"
printf 'Source: tarn\n\nPackage: tarn\nArchitecture: any\n' >"$work/debian/control"
elves=$(find "$stage" -type f \( -name '*.so' -o -path '*/bin/*' \) ! -path '*/DEBIAN/*')
# shellcheck disable=SC2086
shlibs=$(cd "$work" && dpkg-shlibdeps -O -l"$stage/usr/lib/tarn" $elves 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" -e "s|@SIZE@|$size|" \
  -e "s|@DEPENDS@|$shlibs, passwd, libpam-runtime|" "$top/packaging/debian/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)

deb=$out/tarn_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
