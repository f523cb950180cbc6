#!/usr/bin/env bash
# The system's main job on a default that needs nothing else.
# The clone does not run end to end yet: this installs what is missing, builds
# every deliverable that exists and exercises them on generated disk images
# and certificates (the normal-build tests), then says what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
(cd "$top/build/release" && ctest -j "$(nproc)" --output-on-failure)
cat <<'MSG'

Built and checked: the Windows layer's first pieces (machine description,
drive-letter paths, handles, time, elevation), the log writer and the transfer
block pool and queue, and the fixture builders.
Not yet built: disks and volumes, the NTFS scan, the codec, TLS streams, the
clone engine, the receiver and the agent; so no migration runs yet.
MSG
