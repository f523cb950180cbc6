#!/usr/bin/env bash
# The system's main job on a default that needs nothing else: installs what
# is missing, builds the programs the main job runs (not the tests) and
# migrates a generated source disk (NTFS with files, FAT32) and an NTFS data
# volume spanned over two dynamic disks into a larger target disk, which the
# target agent prepares, through the agent and the receiver, then checks the
# target with outside tools
# (tools/demo-migration.sh; its variables choose larger images or plain TCP).
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
# The same flags as the normal build of scripts/test.sh, so that both share
# build/release without compiling again.
CLONE_TARGETS="Korvast velkord migration-client clone-driver list-volumes cmd diskpart format xcopy reg bcdedit
  make-system-hive make-bcd-store make-dynamic-disks" \
  "$top/scripts/build.sh" "$top/build/release" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
"$top/tools/demo-migration.sh" "$top/build/release"
cat <<'MSG'

The target disk was prepared through the agent (DISKPART, FORMAT), and the
source volumes above were copied block by block into it; the agent then
reconfigured the copied system offline (REG, SERVICE_FORBID, MOUNTED_DEVICES)
and rewrote its boot configuration store (BCDEDIT). ntfscat, ntfsresize,
hivexget, mtype and fsck.fat judged the target.
MSG
