#!/usr/bin/env bash
# demo-migration.sh [build-dir]: the system's main job on images. In a work
# folder it builds a source disk (an NTFS volume with files and a FAT32
# volume), two dynamic source disks holding an NTFS data volume spanned over
# both, and a larger target disk, a machine description for each side (own
# state folders), certificates, and the target agent Korvast. Through the
# agent it prepares the target disk (DISKPART convert and create, FORMAT NTFS
# and FAT32), measures the target volumes (GET_VOLUME_INFO), starts the receiver
# (VELKORD) and passes on the snapshot-complete notice (SNAP_COMPLETE_NOTICE);
# the source-side driver migrates the three volumes into it, the spanned one
# onto a basic partition. On the copied
# system's SYSTEM hive the agent then runs REG (drivers and the version's XML
# configuration), SERVICE_FORBID and MOUNTED_DEVICES, and it rewrites the
# copied boot configuration store for the target (BCDEDIT). Then outside tools
# judge the target and a short report is printed.
#
# Variables (sizes in MiB, whole numbers up to 65536; all are checked first):
#   CLONE_DEMO_NTFS_MB=200 CLONE_DEMO_FAT_MB=64     source volumes (NTFS at least 32, FAT32 at least 34)
#   CLONE_DEMO_SPANNED_MB=64                        the spanned volume (half on each dynamic disk; even, at least 8)
#   CLONE_DEMO_GROW_MB=128                          each target partition is this much larger
#   CLONE_DEMO_RANDOM_MB=48                         random data among the NTFS files (at most half of NTFS)
#   CLONE_DEMO_ENCRYPT=1   CLONE_DEMO_COMPRESS=1    TLS or plain TCP; LZ4 or not
#   CLONE_DEMO_WORK=DIR                             keep the work folder there (default: temporary, removed);
#                                                   DIR must be new, empty or one an earlier run made
#                                                   (it holds .clone-demo-work), whose contents are replaced
#   CLONE_DEMO_PRIVATE_NET=1                        run in a network namespace of its own (root; tests)
# Exit status 0 only when the migration completed and every check passed.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
refuse() { echo "demo-migration.sh: $*" >&2; exit 2; }
build=$(cd "${1:-$top/build/release}" 2>/dev/null && pwd) || refuse "no build folder ${1:-$top/build/release}"
source "$top/tools/demo-lib.sh"

# Every variable is checked before anything is built.
# whole_number NAME VALUE MIN MAX
whole_number() {
  [[ $2 =~ ^[0-9]{1,7}$ ]] && (( 10#$2 >= $3 && 10#$2 <= $4 )) || refuse "$1=$2: a whole number from $3 to $4 is needed"
}
# zero_or_one NAME VALUE
zero_or_one() { [[ $2 == 0 || $2 == 1 ]] || refuse "$1=$2: 0 or 1 is needed"; }
ntfs_mb=${CLONE_DEMO_NTFS_MB:-200}
fat_mb=${CLONE_DEMO_FAT_MB:-64}
span_mb=${CLONE_DEMO_SPANNED_MB:-64}
grow_mb=${CLONE_DEMO_GROW_MB:-128}
random_mb=${CLONE_DEMO_RANDOM_MB:-48}
encrypt=${CLONE_DEMO_ENCRYPT:-1}
compress=${CLONE_DEMO_COMPRESS:-1}
max_mb=65536
whole_number CLONE_DEMO_NTFS_MB "$ntfs_mb" 32 $max_mb
# FAT32 with 512-byte clusters needs at least 65525 of them.
whole_number CLONE_DEMO_FAT_MB "$fat_mb" 34 $max_mb
whole_number CLONE_DEMO_SPANNED_MB "$span_mb" 8 $max_mb
(( 10#$span_mb % 2 == 0 )) || refuse "CLONE_DEMO_SPANNED_MB=$span_mb: an even number is needed (half on each disk)"
whole_number CLONE_DEMO_GROW_MB "$grow_mb" 0 $max_mb
whole_number CLONE_DEMO_RANDOM_MB "$random_mb" 0 $((10#$ntfs_mb / 2))
zero_or_one CLONE_DEMO_ENCRYPT "$encrypt"
zero_or_one CLONE_DEMO_COMPRESS "$compress"
zero_or_one CLONE_DEMO_PRIVATE_NET "${CLONE_DEMO_PRIVATE_NET:-0}"
ntfs_mb=$((10#$ntfs_mb)) fat_mb=$((10#$fat_mb)) span_mb=$((10#$span_mb)) grow_mb=$((10#$grow_mb))
random_mb=$((10#$random_mb))
# The work folder: a folder the demo did not make is never emptied.
work_mark=.clone-demo-work
if [[ -n ${CLONE_DEMO_WORK:-} ]]; then
  if [[ -e $CLONE_DEMO_WORK && ! -d $CLONE_DEMO_WORK ]]; then
    refuse "CLONE_DEMO_WORK=$CLONE_DEMO_WORK is not a folder"
  elif [[ -d $CLONE_DEMO_WORK && ! -e $CLONE_DEMO_WORK/$work_mark && -n $(ls -A "$CLONE_DEMO_WORK") ]]; then
    refuse "CLONE_DEMO_WORK=$CLONE_DEMO_WORK holds files of its own: name a new or empty folder"
  fi
fi
[[ ${CLONE_DEMO_PRIVATE_NET:-0} == 1 ]] && in_private_network CLONE_DEMO_IN_NAMESPACE "$0" "$build"

korvast=$build/agent/Korvast
velkord=$build/agent/velkord.exe
client=$build/tools/migration-client
driver=$build/tools/clone-driver
petools=$build/petools/bin
for f in "$korvast" "$velkord" "$client" "$driver" "$build/engine/libVelkasp.so" "$build/tools/list-volumes" "$petools/cmd" \
  "$petools/diskpart" "$petools/format" "$petools/xcopy" "$petools/reg" "$petools/bcdedit" \
  "$build/tools/make-system-hive" "$build/tools/make-bcd-store" "$build/tools/make-dynamic-disks"; do
  [[ -e $f ]] || { echo "missing $f: build first (scripts/build.sh $build)" >&2; exit 1; }
done

if [[ -n ${CLONE_DEMO_WORK:-} ]]; then
  work=$CLONE_DEMO_WORK
  mkdir -p "$work"
  # Ours from an earlier run (checked above): its contents go.
  [[ -e $work/$work_mark ]] && find "$work" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  touch "$work/$work_mark"
else
  work=$(mktemp -d)
fi
work=$(cd "$work" && pwd)
agent_pid=
cleanup() {
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  # The receiver ends by itself after the pass; one of this folder left behind by a failure goes too.
  local exe
  for exe in $(find /proc -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$work/target/bin/velkord.exe" 2>/dev/null); do
    exe=${exe#/proc/}
    kill "${exe%/exe}" 2>/dev/null || true
  done
  [[ -z ${CLONE_DEMO_WORK:-} ]] && rm -rf "$work"
  return 0
}
trap cleanup EXIT
SECONDS=0
step() { printf '\n== [%3ds] %s\n' "$SECONDS" "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# ---- source disk: NTFS with files, FAT32 -----------------------------------
step "source disk: NTFS ${ntfs_mb} MiB with files, FAT32 ${fat_mb} MiB"
files=$work/files
mkdir -p "$files/fat"
# System binaries, documents, random data.
{ find /usr/bin -maxdepth 1 -type f -size +8k -size -8M || true; } | head -16 >"$work/picked.txt"
{ find /usr/share/common-licenses /etc -maxdepth 1 -type f -name '[A-Za-z]*' -size +1k 2>/dev/null || true; } |
  head -8 >>"$work/picked.txt"
while read -r f; do cp "$f" "$files/${f##*/}"; done <"$work/picked.txt"
head -c $((random_mb * 1024 * 1024)) /dev/urandom >"$files/random.bin"
printf 'small file on the FAT32 volume\n' >"$files/fat/readme.txt"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$files/fat/data.bin"

mib=$((1024 * 1024))
first=2048  # sectors
ntfs_sectors=$((ntfs_mb * mib / 512))
fat_sectors=$((fat_mb * mib / 512))
source_disk=$work/source-disk.img
truncate -s $(((first + ntfs_sectors + fat_sectors) * 512 + mib)) "$source_disk"
printf 'label: dos\n%s,%s,7\n%s,%s,c\n' "$first" "$ntfs_sectors" "$((first + ntfs_sectors))" "$fat_sectors" |
  sfdisk -q "$source_disk"
truncate -s $((ntfs_mb * mib)) "$work/source-ntfs.img"
mkntfs -F -f -q -p "$first" -H 255 -S 63 -L SOURCE "$work/source-ntfs.img" >/dev/null 2>&1 || fail "mkntfs"
for f in "$files"/*; do
  [[ -f $f ]] && ntfscp -f -q "$work/source-ntfs.img" "$f" "/$(basename "$f")"
done
truncate -s $((fat_mb * mib)) "$work/source-fat.img"
mkfs.fat -F 32 -s 1 -h $((first + ntfs_sectors)) -n SOURCEFAT "$work/source-fat.img" >/dev/null
mcopy -i "$work/source-fat.img" "$files/fat/readme.txt" "$files/fat/data.bin" ::/
dd if="$work/source-ntfs.img" of="$source_disk" bs=1M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse \
  status=none
dd if="$work/source-fat.img" of="$source_disk" bs=1M seek=$(((first + ntfs_sectors) * 512)) oflag=seek_bytes \
  conv=notrunc,sparse status=none
used=$(ntfsinfo -m "$work/source-ntfs.img" | awk '/Free Clusters:/ {free=$3} /Volume Size in Clusters:/ {all=$5}
  /Cluster Size:/ {cs=$3} END {printf "%d", (all - free) * cs / 1048576}')
echo "source NTFS: $(ls "$files" | wc -l) files, ${used} MiB used"

# ---- dynamic source disks: a data volume spanned over two disks ------------------
half_mb=$((span_mb / 2))
step "dynamic source disks: NTFS ${span_mb} MiB spanned over two disks with files"
span_files=$work/span-files
mkdir -p "$span_files"
{ find /usr/share/common-licenses -maxdepth 1 -type f -size +1k 2>/dev/null || true; } | head -6 |
  while read -r f; do cp "$f" "$span_files/${f##*/}"; done
# Random data larger than the first disk's piece's free room runs onto the second disk.
head -c $((span_mb * mib * 5 / 8)) /dev/urandom >"$span_files/spanned.bin"
truncate -s $((span_mb * mib)) "$work/source-span.img"
mkntfs -F -f -q -p "$first" -H 255 -S 63 -L SPANNED "$work/source-span.img" >/dev/null 2>&1 || fail "mkntfs (spanned)"
for f in "$span_files"/*; do ntfscp -f -q "$work/source-span.img" "$f" "/$(basename "$f")"; done
dyn_disks=("$work/source-dynamic1.img" "$work/source-dynamic2.img")
read -r span_guid piece_at piece_bytes < <("$build/tools/make-dynamic-disks" "${dyn_disks[@]}" "$half_mb") ||
  fail "make-dynamic-disks"
# The volume's first half is the first disk's piece, its second half the second's.
for i in 0 1; do
  dd if="$work/source-span.img" of="${dyn_disks[$i]}" bs=1M skip=$((i * piece_bytes)) seek="$piece_at" \
    count="$piece_bytes" iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc,sparse status=none
done
span_used=$(ntfsinfo -m "$work/source-span.img" | awk '/Free Clusters:/ {free=$3} /Volume Size in Clusters:/ {all=$5}
  /Cluster Size:/ {cs=$3} END {printf "%d", (all - free) * cs / 1048576}')
echo "spanned NTFS: $(ls "$span_files" | wc -l) files, ${span_used} MiB used; volume {$span_guid}"

mkdir -p "$work/source/state"
extent() { printf '{ "disk": %s, "offset": %s, "length": %s }' "$1" "$piece_at" "$piece_bytes"; }
printf '{ "disks": { "0": "%s", "1": "%s", "2": "%s" }, "stateFolder": "%s",\n  "dynamicVolumes": [ { "guid": "%s", "extents": [ %s, %s ] } ] }\n' \
  "$source_disk" "${dyn_disks[0]}" "${dyn_disks[1]}" "$work/source/state" "$span_guid" "$(extent 1)" "$(extent 2)" \
  >"$work/source/machine.json"
# The source volume holds a Windows installation's SYSTEM hive (control set 1,
# no virtio drivers), put there through the layer under a letter of its own.
"$build/tools/make-system-hive" "$work/system-hive" 1 || fail "make-system-hive"
# A service that SERVICE_FORBID disables, and E:'s entry from the source
# machine with the volume entry that holds the same data.
old=hex:3:0e0e0e0e0000100000000000
printf '%s\n' 'cd ControlSet001' 'cd Services' 'add Spooler' 'cd Spooler' 'setval 1' Start dword:2 'cd \' \
  'add MountedDevices' 'cd MountedDevices' 'setval 2' '\DosDevices\E:' "$old" \
  '\??\Volume{0e0e0e0e-0000-0000-0000-100000000000}' "$old" commit >"$work/system-hive.txt"
hivexsh -w -f "$work/system-hive.txt" "$work/system-hive" || fail "hivexsh"
printf 'select disk 0\nselect partition 1\nassign letter=S\n' >"$work/source-letter.txt"
CLONE_MACHINE=$work/source/machine.json "$petools/diskpart" /s "$work/source-letter.txt" >"$work/source-letter.out" ||
  { cat "$work/source-letter.out"; fail "diskpart on the source"; }
CLONE_MACHINE=$work/source/machine.json "$petools/xcopy" "$work/system-hive" 'S:\Windows\System32\config\system' /y \
  >"$work/source-hive.out" || { cat "$work/source-hive.out"; fail "xcopy of the SYSTEM hive"; }
# It boots through a boot configuration store in \Boot, whose entries point
# at the source's letter.
loader=$(CLONE_MACHINE=$work/source/machine.json "$build/tools/make-bcd-store" 'S:\Boot\BCD') ||
  fail "no boot configuration store on the source"

# ---- target disk and machine --------------------------------------------------
tgt_ntfs_mb=$((ntfs_mb + grow_mb))
tgt_fat_mb=$((fat_mb + grow_mb))
tgt_span_mb=$((span_mb + grow_mb))
step "target disk: ${tgt_ntfs_mb}, ${tgt_fat_mb} and ${tgt_span_mb} MiB partitions, E: NTFS, F: FAT32, G: NTFS"
target_disk=$work/target-disk.img
truncate -s $(((tgt_ntfs_mb + tgt_fat_mb + tgt_span_mb + 2) * mib)) "$target_disk"
tgt=$work/target
mkdir -p "$tgt/state" "$tgt/c/qevWindowesAgent/bin/Korvast/config"
# The environment's own SYSTEM hive: its MountedDevices entries are what the
# layer reads from the target's disks and letters.
"$build/tools/make-system-hive" "$tgt/SYSTEM" 1 || fail "make-system-hive"
printf '{ "disks": { "1": "%s" }, "drives": { "C": "%s" }, "systemHive": "%s", "toolsFolder": "%s", "stateFolder": "%s" }\n' \
  "$target_disk" "$tgt/c" "$tgt/SYSTEM" "$petools" "$tgt/state" >"$tgt/machine.json"
export CLONE_MACHINE=$tgt/machine.json

# ---- certificates --------------------------------------------------------------
step "certificates"
pki=$work/pki
pass=demo-pass-phrase
make_pki "$pki" "$pass"

# ---- the target agent, with the receiver beside it ----------------------------
step "target agent Korvast"
bin=$tgt/bin
mkdir -p "$bin/config"
cp "$velkord" "$bin/velkord.exe"
cp "$pki/server.pem" "$bin/config/cert_data_v2.pem"
cp "$pki/server.key" "$bin/config/prikey_data_v2.pem"
# The deployment's virtio drivers for REG (stand-in files) and its action file.
drivers=$bin/OpenStack/windows_device_driver/Windows2012R2
mkdir -p "$drivers"
for f in viostor.inf viostor.cat viostor.sys netkvm.inf netkvm.cat netkvm.sys; do printf 'driver %s\n' "$f" >"$drivers/$f"; done
cat >"$bin/p2vOpenStack.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<p2v>
  <Reconfiguration name="WINDOWS2012"><Use action="NetKvm"/></Reconfiguration>
  <Action name="NetKvm">
    <RegistryAdd key="\Services\netkvm" item="Start" type="REG_DWORD" value="3"/>
    <RegistryAdd key="\Services\netkvm" item="ImagePath" type="REG_EXPAND_SZ" value="system32\drivers\netkvm.sys"/>
  </Action>
</p2v>
XML
# The receiver's key is the agent's here, so its pass phrase is the same.
start_agent "$bin" "$tgt/c/qevWindowesAgent/bin/Korvast/config" "$korvast" "$pki" "$pass" "$work/agent.out" ||
  fail "the agent does not start"
# One command to the agent; with --poll only the last answer and the outcome
# are shown (a failure is explained on standard error).
talk() {
  echo "\$ migration-client $*"
  local rc=0
  timeout 600 "$client" --port "$port" --ca "$pki/ca.pem" --cert "$pki/client.pem" --key "$pki/client.key" \
    --pass-file "$pki/pass" "$@" >"$work/talk.out" || rc=$?
  # A poll: the acknowledgement, the last answer and the outcome.
  if [[ $1 == --poll ]]; then head -1 "$work/talk.out"; tail -2 "$work/talk.out"; else cat "$work/talk.out"; fi
  return $rc
}
talk CONNECT || fail "the agent does not answer"
# The target disk, prepared as the migration service does it.
talk --poll --interval 200 DISKPART disk=1 partitiontype=convert disktype=mbr || fail "DISKPART convert"
talk --poll --interval 200 DISKPART disk=1 partitiontype=primary "size=$tgt_ntfs_mb" letter=E align=0 ||
  fail "DISKPART create E:"
talk --poll --interval 200 DISKPART disk=1 partitiontype=primary "size=$tgt_fat_mb" letter=F align=0 ||
  fail "DISKPART create F:"
talk --poll --interval 200 DISKPART disk=1 partitiontype=primary "size=$tgt_span_mb" letter=G align=0 ||
  fail "DISKPART create G:"
talk --poll --interval 200 FORMAT letter=E fs=NTFS param=/Q || fail "FORMAT E:"
talk --poll --interval 200 FORMAT letter=F fs=FAT32 param=/A:512 param=/Q || fail "FORMAT F:"
talk --poll --interval 200 FORMAT letter=G fs=NTFS param=/Q || fail "FORMAT G:"
talk --poll --interval 200 GET_VOLUME_INFO volinfors=E,F,G || fail "GET_VOLUME_INFO"
grep '^VOLUME_INFO_' "$bin/conf.ini"

mode=false
[[ $encrypt == 1 ]] && mode=true
talk VELKORD "encrypt=$mode" || fail "VELKORD"
for _ in $(seq 300); do
  clone_port_open && break
  sleep 0.1
done
clone_port_open || fail "the receiver does not listen on port 8900"

# ---- the migration pass ---------------------------------------------------------
step "migration pass ($([[ $encrypt == 1 ]] && echo TLS || echo plain TCP)$([[ $compress == 1 ]] && echo ', LZ4'))"
src=$work/source/driver
mkdir -p "$src/config"
cp "$driver" "$src/clone-driver"
cp "$build/engine/libVelkasp.so" "$src/libVelkasp.so"
cp "$pki/ca.pem" "$src/config/ca_v2.pem"
cp "$pki/client.pem" "$src/config/cert_v2.pem"
cp "$pki/client.key" "$src/config/prikey_v2.pem"
# The driver takes an NTFS volume by its GUID path, a FAT32 volume by its
# harddisk-volume path; the dynamic volume lies on disks 1 and 2, in no
# partition.
CLONE_MACHINE=$work/source/machine.json "$build/tools/list-volumes" >"$work/source-volumes.txt" ||
  { cat "$work/source-volumes.txt"; fail "list-volumes on the source"; }
ntfs_path=$(awk -F'\t' '$3 == 0 && $5 == "NTFS" {print $1}' "$work/source-volumes.txt")
fat_path=$(awk -F'\t' '$3 == 0 && $5 == "FAT32" {print $2}' "$work/source-volumes.txt")
span_path=$(awk -F'\t' '$3 == "1,2" && $4 == "-" && $5 == "NTFS" {print $1}' "$work/source-volumes.txt")
[[ -n $ntfs_path && -n $fat_path && -n $span_path ]] || { cat "$work/source-volumes.txt"; fail "the source volumes do not show"; }
args=(--log-path /logs/ --receiver 127.0.0.1 --volume "$ntfs_path=E" --volume "$fat_path=F" --volume "$span_path=G")
[[ $compress == 1 ]] && args+=(--compress)
[[ $encrypt == 1 ]] && args+=(--encrypt --pass-file "$pki/pass")
start=$(date +%s.%N)
CLONE_MACHINE=$work/source/machine.json "$src/clone-driver" "${args[@]}" | tee "$work/driver.out" ||
  fail "the migration pass did not complete"
end=$(date +%s.%N)

step "snapshot-complete notice; the receiver restores the target"
talk --poll --interval 200 SNAP_COMPLETE_NOTICE snapnotice=yes || fail "the receiver's outcome is not yes"
grep -a 'RECONF_RESTORE_INFOR_NOTICE' "$bin/conf.ini" | tail -1

step "REG: the copied system's hive at HKLM\\p2v, virtio drivers injected into E:"
talk --poll --interval 200 REG actiontype=openstackdriver partitionvalue=E: 'sysdir=E:\Windows\System32' \
  windowsversion=WINDOWS2012_R2_64BIT || fail "REG"
step "SERVICE_FORBID and MOUNTED_DEVICES on the loaded hive (MOUNTED_DEVICES unloads it)"
talk --poll --interval 200 SERVICE_FORBID servicelist=Spooler, || fail "SERVICE_FORBID"
talk --poll --interval 200 MOUNTED_DEVICES 'regpartition=E:,E:;' novolname=unused regsavepath=C: \
  windowsversion=WINDOWS2012_R2_64BIT || fail "MOUNTED_DEVICES"

step "BCDEDIT: the copied system's boot configuration store points at E:"
talk --poll --interval 200 BCDEDIT param=E: param=E: firmware=BIOS isfs61=true || fail "BCDEDIT"

# ---- judge the target with outside tools -------------------------------------------
step "checks"
checks=0
check() {
  local what=$1; shift
  if "$@" >"$work/check.out" 2>&1; then
    echo "ok    $what"
    checks=$((checks + 1))
  else
    echo "FAIL  $what"; sed 's/^/      /' "$work/check.out" | tail -5
    failed=1
  fi
}
failed=0
signature() { [[ $(od -An -tx1 -j 510 -N 2 "$1" | tr -d ' \n') == 55aa ]]; }
start_of() { sfdisk -J "$target_disk" | awk -v n="$1" '/"start"/ {i++; if (i == n) {gsub(/[^0-9]/, "", $0); print}}'; }
cut_out() {  # cut_out <partition number> <size MiB> <file>
  dd if="$target_disk" of="$3" bs=1M skip=$(($(start_of "$1") * 512)) count=$(($2 * mib)) \
    iflag=skip_bytes,count_bytes conv=sparse status=none
}
target_ntfs=$work/target-e.img
target_fat=$work/target-f.img
target_span=$work/target-g.img
cut_out 1 "$tgt_ntfs_mb" "$target_ntfs"
cut_out 2 "$tgt_fat_mb" "$target_fat"
cut_out 3 "$tgt_span_mb" "$target_span"
check "boot signature of the target disk" signature "$target_disk"
check "boot signature of E:, F: and G:" bash -c "$(declare -f signature)
  signature '$target_ntfs' && signature '$target_fat' && signature '$target_span'"
same_ntfs() {
  for f in "$files"/*; do
    [[ -f $f ]] || continue
    ntfscat "$target_ntfs" "/$(basename "$f")" | cmp -s - "$f" || { echo "differs: $(basename "$f")"; return 1; }
  done
}
check "every NTFS file equal (ntfscat, $(ls -p "$files" | grep -vc /) files)" same_ntfs
check "NTFS grown to ${tgt_ntfs_mb} MiB (ntfsresize -i -f)" ntfsresize -i -f "$target_ntfs"
same_span() {
  for f in "$span_files"/*; do
    ntfscat "$target_span" "/$(basename "$f")" | cmp -s - "$f" || { echo "differs: $(basename "$f")"; return 1; }
  done
}
check "spanned volume's files equal on G: (ntfscat, $(ls "$span_files" | wc -l) files)" same_span
check "spanned volume grown to ${tgt_span_mb} MiB on G: (ntfsresize -i -f)" ntfsresize -i -f "$target_span"
same_fat() {
  for f in readme.txt data.bin; do
    mtype -i "$target_fat" "::$f" | cmp -s - "$files/fat/$f" || { echo "differs: $f"; return 1; }
  done
}
bcd_points_at_e() {  # the default loader's and the boot manager's devices (hivexget)
  ntfscat "$target_ntfs" /Boot/BCD >"$work/target-BCD" || return 1
  local id
  for id in "$loader" '{9dea862c-5cdd-4e70-acc1-f32b344d4795}'; do
    [[ $(hivexget "$work/target-BCD" "Objects\\$id\\Elements\\11000001" Element) == partition=E: ]] ||
      { echo "device of $id: $(hivexget "$work/target-BCD" "Objects\\$id\\Elements\\11000001" Element)"; return 1; }
  done
  [[ $(hivexget "$work/target-BCD" "Objects\\$loader\\Elements\\21000001" Element) == partition=E: ]]
}
check "boot configuration store rewritten for E: (hivexget)" bcd_points_at_e
check "FAT32 files equal (mtype)" same_fat
check "FAT32 consistent (fsck.fat -n)" fsck.fat -n "$target_fat"
lettered() {  # the restore gave E:, F: and G: back to the three target partitions
  CLONE_MACHINE=$tgt/machine.json "$build/tools/list-volumes" >"$work/target-volumes.txt"
  awk -F'\t' '$3 == 1 && $4 == 1 && $7 == "E:\\" {e = 1} $3 == 1 && $4 == 2 && $7 == "F:\\" {f = 1}
    $3 == 1 && $4 == 3 && $7 == "G:\\" {g = 1} END {exit !(e && f && g)}' "$work/target-volumes.txt" ||
    { cat "$work/target-volumes.txt"; return 1; }
}
check "E:, F: and G: given back to the target partitions" lettered
injected() {
  for f in inf/viostor.inf inf/netkvm.inf System32/drivers/viostor.sys System32/drivers/netkvm.sys \
    'System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/viostor.cat'; do
    ntfscat "$target_ntfs" "/Windows/$f" | cmp -s - "$drivers/${f##*/}" || { echo "missing or differs: $f"; return 1; }
  done
}
check "virtio drivers injected into E: by REG (ntfscat)" injected
copied_hive=$work/copied-system.hive
ntfscat "$target_ntfs" /Windows/System32/config/system >"$copied_hive" || fail "ntfscat of the copied hive"
for key in 'ControlSet001\Services\netkvm' 'ControlSet001\Services\Spooler' MountedDevices; do
  echo "      [$key]"; hivexget "$copied_hive" "$key" | sed 's/^/        /'
done
start_hex=$(printf '%016x' $(($(start_of 1) * 512)) | sed 's/../& /g' | awk '{for (i = NF; i > 0; i--) printf "%s", $i}')
live=$(od -An -tx1 -j 440 -N 4 "$target_disk" | tr -d ' \n')$start_hex
mounted() {  # E: and its volume entry carry the target disk's signature and the partition's offset
  local want
  want=$(sed 's/../&,/g; s/,$//' <<<"$live")
  [[ $(hivexget "$copied_hive" MountedDevices | grep -c "=hex(3):$want\$") == 2 ]]
}
check "the XML configuration set netkvm (hivexget)" \
  bash -c "[[ \$(hivexget '$copied_hive' 'ControlSet001\\Services\\netkvm' Start) == 3 ]]"
check "Spooler disabled (hivexget)" bash -c "[[ \$(hivexget '$copied_hive' 'ControlSet001\\Services\\Spooler' Start) == 4 ]]"
check "E: and its volume entry carry the target partition (hivexget)" mounted
check "MountedDevices exported" test -s "$tgt/c/p2vMountedDevicesBack.reg"

# ---- report -----------------------------------------------------------------------
# What travels: the used clusters of the NTFS volumes and the FAT32 volume whole.
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
step "report"
echo "volumes:     E: NTFS ${ntfs_mb} -> ${tgt_ntfs_mb} MiB (${used} MiB used), F: FAT32 ${fat_mb} -> ${tgt_fat_mb} MiB,"
echo "             G: NTFS spanned over two dynamic disks ${span_mb} -> ${tgt_span_mb} MiB (${span_used} MiB used)"
echo "transport:   $([[ $encrypt == 1 ]] && echo TLS || echo plain TCP), $([[ $compress == 1 ]] && echo 'LZ4' || echo 'no compression')"
awk -v s="$seconds" -v d="$((used + fat_mb + span_used))" 'BEGIN {
  printf "pass:        %d MiB of volume data in %.2f s: %.1f MiB/s\n", d, s, (s > 0 ? d / s : 0) }'
echo "checks:      $checks passed$([[ $failed == 1 ]] && echo ', some FAILED')"
[[ $failed == 0 ]] || exit 1
echo "migration complete"
