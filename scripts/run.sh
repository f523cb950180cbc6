#!/usr/bin/env bash
# The system's main job on a default that needs nothing else: installs what
# is missing, builds every deliverable and migrates a generated source disk
# (NTFS with files, FAT32) into a larger target disk, which the target agent
# prepares, through the agent and the receiver, then checks the target with
# outside tools
# (tools/demo-migration.sh; its variables choose larger images or plain TCP).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build/release"
"$top/tools/demo-migration.sh" "$top/build/release"
cat <<'MSG'

The target disk was prepared through the agent (DISKPART, FORMAT), and the
source volumes above were copied block by block into it; the agent then
reconfigured the copied system offline (REG, SERVICE_FORBID, MOUNTED_DEVICES)
and rewrote its boot configuration store (BCDEDIT). ntfscat, ntfsresize,
hivexget, mtype and fsck.fat judged the target.
MSG
