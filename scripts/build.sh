#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds.
# CLONE_TARGETS="a b" builds only those targets (and what they need).
# CLONE_JOBS=N builds with N jobs (default: the number of processors).
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${CLONE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${CLONE_JOBS:-$(nproc)}" "${targets[@]}"
