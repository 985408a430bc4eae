#!/usr/bin/env bash
# clang-tidy with the tree's .clang-tidy over every C++ source git tracks
# that the build compiles (its compile_commands.json says how). Skips (77)
# without clang-tidy, outside a git checkout, or in a build configured
# without CMAKE_EXPORT_COMPILE_COMMANDS (the CMake presets turn it on).
set -uo pipefail
top=$1
build=$2
command -v clang-tidy >/dev/null || { echo "clang-tidy is not installed"; exit 77; }
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 77; }
cd "$top" || exit 1
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }

declare -A compiled
while IFS= read -r file; do compiled[$file]=1; done < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json")
files=()
while IFS= read -r -d '' file; do
  [ -n "${compiled[$top/$file]:-}" ] && files+=("$file")
done < <(git ls-files -z -- '*.cpp')
[ "${#files[@]}" -gt 0 ] || { echo "no tracked source is in $build/compile_commands.json"; exit 1; }

report=$(printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n4 clang-tidy -p "$build" --quiet 2>/dev/null)
status=$?
if [ "$status" -ne 0 ] || grep -q 'warning:\|error:' <<<"$report"; then
  grep -A3 'warning:\|error:' <<<"$report" | head -80
  exit 1
fi
echo "${#files[@]} files checked"
