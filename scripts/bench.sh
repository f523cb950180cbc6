#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) and runs every one.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/bench" -DCMAKE_BUILD_TYPE=Release -DCLONE_BUILD_BENCH=ON -DCLONE_BUILD_TESTS=OFF
found=0
while IFS= read -r program; do
  found=1
  echo "== $(basename "$program")"
  "$program"
done < <(find "$top/build/bench/bench" -type f -name 'bench_*' -perm -u+x | sort)
[ "$found" -eq 1 ] || echo "No benchmarks yet."
