#!/usr/bin/env bash
# tsan.sh [pattern]: builds the tests of threaded code under ThreadSanitizer
# in build/tsan and runs those whose names match the pattern (default:
# Thread|Concurren|Duplex). Only the test sources holding such a test are in
# that tree, and only they are built, with the programs their tests start
# (the target threaded_tests); scripts/test.sh runs this step too.
# CLONE_JOBS=N builds with N jobs (default: the number of processors); tests
# run two per job (CLONE_TEST_JOBS=N sets them alone).
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=${CLONE_JOBS:-$(nproc)}
# -O1 with line tables only, as the sanitizer builds of scripts/test.sh:
# quicker to build, and the reports still name files and lines.
CLONE_TARGETS=threaded_tests "$top/scripts/build.sh" "$top/build/tsan" -DCLONE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
cd "$top/build/tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "${CLONE_TEST_JOBS:-$((jobs * 2))}" --timeout 600 \
  -R "${1:-Thread|Concurren|Duplex}"
