#!/usr/bin/env bash
# Installs what is missing, checks that the system code compiles for Windows
# (scripts/windows-check.sh), then builds and runs the whole test suite twice:
# once in a normal build (which also builds the benchmarks, without running
# them) and once under AddressSanitizer + UndefinedBehaviorSanitizer.
# The tests of threaded code then run a third time under ThreadSanitizer
# (scripts/tsan.sh), and the fuzz targets are built (compiled and linked, not
# run) with clang's libFuzzer.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

# CLONE_JOBS=N builds with N jobs (default: the number of processors). Tests
# run two per processor: most of their time is spent waiting on tools,
# sockets and disk images, not computing.
jobs=${CLONE_JOBS:-$(nproc)}
test_jobs=${CLONE_TEST_JOBS:-$((jobs * 2))}
run_suite() {
  local dir=$1 filter=$2; shift 2
  "$top/scripts/build.sh" "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 ${filter:+-R "$filter"})
}

echo "== Windows check (the system code compiles for Windows)"
"$top/scripts/windows-check.sh" "$top/build/windows-check"
# The normal build keeps -O2 but line tables only (-g1): a third less
# compile time for the product sources, and backtraces still name lines.
# The benchmarks are built in it too (not run: no timing in CI), so that
# scripts/bench.sh keeps building.
echo "== normal build (with the benchmarks)"
run_suite "$top/build/release" "" -DCLONE_BUILD_BENCH=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# Sanitizer builds compile at -O1 with line tables only: quicker to build,
# and the reports still name files and lines.
sanitized=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$top/build/asan" "" -DCLONE_SANITIZE=ON "${sanitized[@]}"
# Only the test sources that hold threaded tests are built in this tree.
echo "== ThreadSanitizer build (tests of threaded code)"
CLONE_JOBS=$jobs CLONE_TEST_JOBS=$test_jobs "$top/scripts/tsan.sh"
if [ -f "$top/fuzz/CMakeLists.txt" ]; then
  echo "== fuzz targets (clang, libFuzzer)"
  CC=clang CXX=clang++ CLONE_TARGETS=fuzz_all \
    "$top/scripts/build.sh" "$top/build/fuzz" -DCLONE_FUZZ=ON -DCLONE_BUILD_TESTS=OFF
fi
echo "All tests passed."
