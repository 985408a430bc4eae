# Sourced by the benchmarks that change a tree through the host, from the
# top folder, after `set -euo pipefail`:
#   tree_bench_setup NAME FILES
# checks that it runs as root, installs curl, python3 and bc when missing,
# builds build/, makes the work folder /var/tmp/tarn-NAME-bench-XXXXXX (in
# $work, removed at exit with the host in $host_pid, if one was started) and
# FILES empty files in $work/share/tree.
tree_bench_setup() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 2; }
  for tool in curl python3 bc; do
    command -v "$tool" >/dev/null || apt-get install -y -qq --no-install-recommends curl python3 bc
  done
  scripts/build.sh build

  work=$(mktemp -d "/var/tmp/tarn-$1-bench-XXXXXX")
  chmod 0755 "$work"
  host_pid=""
  trap tree_bench_cleanup EXIT
  python3 bench/support/make_tree.py "$work/share/tree" "$2"
}

tree_bench_cleanup() {
  if [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; then wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
