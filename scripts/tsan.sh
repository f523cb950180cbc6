#!/usr/bin/env bash
# Builds under ThreadSanitizer and runs the tests of threaded code
# (test names matching the pattern given, default: Thread|Concurren|Duplex).
# CLONE_JOBS=N builds and tests with N jobs (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/tsan" -DCLONE_TSAN=ON
cd "$top/build/tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "${CLONE_JOBS:-$(nproc)}" -R "${1:-Thread|Concurren|Duplex}"
