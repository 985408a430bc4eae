#!/usr/bin/env bash
# Every C and C++ file git tracks is as clang-format leaves it under the
# tree's .clang-format: the names of those that differ, then the first of
# their differences. Skips (77) without clang-format or outside a git
# checkout (a source tarball has no list of tracked files).
set -uo pipefail
top=$1
command -v clang-format >/dev/null || { echo "clang-format is not installed"; exit 77; }
cd "$top" || exit 1
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ "${#files[@]}" -gt 0 ] || { echo "git lists no C or C++ files"; exit 1; }
present=()
for file in "${files[@]}"; do
  [ -f "$file" ] && present+=("$file")  # a file deleted in the work tree, not yet in the index, is left out
done
# One run over every file: it names each difference as FILE:LINE:COL.
report=$(clang-format --dry-run --Werror "${present[@]}" 2>&1) && { echo "${#present[@]} files formatted"; exit 0; }
echo "not formatted (run clang-format -i on them):"
grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /'
head -40 <<<"$report"
exit 1
