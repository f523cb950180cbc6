#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang in build/fuzz and
# runs each for the given number of seconds (default 30). Crashes are left in
# build/fuzz/fuzz/<target>-artifacts/.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
CC=clang CXX=clang++ CLONE_TARGETS=fuzz_all "$top/scripts/build.sh" "$top/build/fuzz" -DCLONE_FUZZ=ON -DCLONE_BUILD_TESTS=OFF
# The hive target starts from hives whose key names and depth the walks must
# refuse (make_hive_seeds), besides what earlier runs left in its corpus.
mkdir -p "$top/build/fuzz/fuzz/fuzz_hive_image-corpus"
"$top/build/fuzz/fuzz/make_hive_seeds" "$top/build/fuzz/fuzz/fuzz_hive_image-corpus"
for program in "$top"/build/fuzz/fuzz/fuzz_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  corpus="$top/build/fuzz/fuzz/$name-corpus"
  artifacts="$top/build/fuzz/fuzz/$name-artifacts/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $name for ${seconds}s"
  "$program" -max_total_time="$seconds" -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
done
