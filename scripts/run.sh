#!/usr/bin/env bash
# The system's main job on a default that needs nothing else: installs what
# is missing, builds every deliverable and migrates a generated source disk
# (NTFS with files, FAT32) into a larger target disk through the target agent
# and the receiver, then checks the target with outside tools
# (tools/demo-migration.sh; its variables choose larger images or plain TCP).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/tools/demo-migration.sh" "$top/build/release"
cat <<'MSG'

The source volumes above were copied block by block into the target disk image
and judged by ntfscat, ntfsresize, mtype and fsck.fat. The target was prepared
with the diskpart and format stand-ins directly, because the agent's DISKPART
and FORMAT commands are not built yet (see README.md, "What it does not do yet").
MSG
