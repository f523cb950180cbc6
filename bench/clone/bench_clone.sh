#!/usr/bin/env bash
# bench_clone: the migration of one NTFS volume over loopback, from the
# source-side driver (engine) into the receiver program with its production
# timings, timed beside the real limits on the same image in the same run:
#   dd conv=fdatasync      the used bytes into a sparse file beside the
#                          target: the disk's durable write speed, the
#                          anchor of every clone mode (the receiver flushes
#                          the target before each status and at the end)
#   ntfsclone + sync       the volume into a sparse file, then synced: the
#                          same durability as ours; also without the sync
#   lz4 -1                 over the same used bytes: the anchor of TLS + LZ4
# The image (default 2 GiB, about 1.8 GB used: system binaries, documents and
# random data) is built once; rounds are interleaved, each figure is the
# median of the rounds, and the page cache is warmed before the first round.
# Peak memory (maximum resident set) of the engine's process and the
# receiver is printed too, and so are the load average and the processors:
# with a load average above half the processors the figures are marked
# unreliable.
#
# Usage: bench_clone [build-dir]   (default: the build folder this script is in)
# Variables: CLONE_BENCH_IMAGE_MB=2048 CLONE_BENCH_USED_MB=1800
#            CLONE_BENCH_RANDOM_MB=400 CLONE_BENCH_ROUNDS=3 CLONE_BENCH_WORK=DIR
#            CLONE_BENCH_MODES="plain tls tlslz4" (the clone modes to run)
# Needs root (the receiver's elevation check; a network namespace of its own
# so that the clone port 8900 is its alone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../..}" && pwd)
source "${CLONE_SOURCE_DIR:-@PROJECT_SOURCE_DIR@}/tools/demo-lib.sh"
in_private_network CLONE_BENCH_IN_NAMESPACE "$0" "$build"

image_mb=${CLONE_BENCH_IMAGE_MB:-2048}
used_mb=${CLONE_BENCH_USED_MB:-1800}
random_mb=${CLONE_BENCH_RANDOM_MB:-400}
rounds=${CLONE_BENCH_ROUNDS:-3}
modes=${CLONE_BENCH_MODES:-plain tls tlslz4}
for mode in $modes; do
  case $mode in plain | tls | tlslz4) ;; *) echo "bench_clone: unknown mode $mode" >&2; exit 1 ;; esac
done
velkord=$build/agent/velkord.exe
driver=$build/tools/clone-driver
volumes=$build/tools/list-volumes
for f in "$velkord" "$driver" "$build/tools/libVelkasp.so" "$volumes"; do
  [[ -e $f ]] || { echo "bench_clone: missing $f" >&2; exit 1; }
done
for tool in ntfsclone lz4 dd sync /usr/bin/time openssl mkntfs ntfscp sfdisk; do
  command -v "$tool" >/dev/null || { echo "bench_clone: needs $tool" >&2; exit 1; }
done

if [[ -n ${CLONE_BENCH_WORK:-} ]]; then
  work=$CLONE_BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/bench_clone.XXXXXX)
fi
work=$(cd "$work" && pwd)
receiver_pid=
cleanup() {
  if [[ -n $receiver_pid ]]; then kill "$receiver_pid" 2>/dev/null || true; fi
  [[ -z ${CLONE_BENCH_WORK:-} ]] && rm -rf "$work"
  return 0
}
trap cleanup EXIT
mib=$((1024 * 1024))
first=2048

# ---- the source: an NTFS volume with system binaries, documents, random data --
volume=$work/volume.img
disk=$work/source-disk.img
if [[ ! -f $work/ready ]]; then
  echo "building a ${image_mb} MiB NTFS image with about ${used_mb} MB used..."
  rm -f "$volume" "$disk"
  truncate -s $((image_mb * mib)) "$volume"
  mkntfs -F -f -q -c 4096 -p "$first" -H 255 -S 63 "$volume" >/dev/null 2>&1
  # Archives keep the bytes (and so the compressibility) of what they hold.
  chunk_mb=256
  binaries_mb=$(((used_mb - random_mb) * 3 / 4))
  documents_mb=$((used_mb - random_mb - binaries_mb))
  add() {  # add <name> <MiB> <command producing bytes...>
    local name=$1 size=$2; shift 2
    local part=0
    { "$@" 2>/dev/null || true; } | head -c $((size * mib)) | split -b $((chunk_mb * mib)) - "$work/part-$name-"
    for piece in "$work"/part-"$name"-*; do
      ntfscp -f -q "$volume" "$piece" "/$name-$part.bin"
      rm -f "$piece"
      part=$((part + 1))
    done
  }
  # Archives repeated until there is enough; a reader that has had enough ends the loop.
  repeat_tar() { bash -c 'for _ in $(seq 64); do tar cf - "$@"; [ $? -gt 128 ] && exit 0; done; exit 0' tar "$@"; }
  add binaries "$binaries_mb" repeat_tar /usr/lib /usr/bin /usr/sbin /usr/libexec
  add documents "$documents_mb" repeat_tar /usr/share/doc /usr/share/man /usr/include /etc
  add random "$random_mb" head -c $((random_mb * mib)) /dev/urandom
  truncate -s $(((first + image_mb * mib / 512) * 512 + mib)) "$disk"
  printf 'label: dos\n%s,%s,7\n' "$first" "$((image_mb * mib / 512))" | sfdisk -q "$disk"
  dd if="$volume" of="$disk" bs=4M seek=$((first * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  # The used bytes for the lz4 anchor: the used clusters in ntfsclone's image form.
  ntfsclone -f -q --save-image -o "$work/used.bytes" "$volume" >/dev/null 2>&1
  touch "$work/ready"
fi
cluster=$(ntfsinfo -m "$volume" | awk '/Cluster Size:/ {print $3}')
used_bytes=$(ntfsinfo -m "$volume" | awk '/Volume Size in Clusters:/ {a=$5} /Free Clusters:/ {f=$3} END {printf "%d", a - f}')
used_bytes=$((used_bytes * cluster))
echo "image: ${image_mb} MiB NTFS, $((used_bytes / mib)) MiB used"

mkdir -p "$work/source/state" "$work/source/driver/config" "$work/target/state" "$work/target/bin/config" \
  "$work/target/bin/Logs" "$work/pki"
printf '{ "disks": { "0": "%s" }, "stateFolder": "%s" }\n' "$disk" "$work/source/state" >"$work/source/machine.json"
printf '{ "disks": { "0": "%s" }, "stateFolder": "%s" }\n' "$work/target-disk.img" "$work/target/state" \
  >"$work/target/machine.json"
source_path=$(CLONE_MACHINE=$work/source/machine.json "$volumes" | awk -F'\t' '$5 == "NTFS" {print $1}')
[[ -n $source_path ]] || { echo "bench_clone: the source volume does not show" >&2; exit 1; }

# Certificates: one CA, the receiver's and the driver's.
pki=$work/pki
pass=bench-pass-phrase
[[ -f $pki/client.pem ]] || make_pki "$pki" "$pass"
cp "$pki/ca.pem" "$work/target/bin/config/ca_v2.pem"
cp "$pki/server.pem" "$work/target/bin/config/cert_data_v2.pem"
cp "$pki/server.key" "$work/target/bin/config/prikey_data_v2.pem"
cp "$velkord" "$work/target/bin/velkord.exe"
cp "$pki/ca.pem" "$work/source/driver/config/ca_v2.pem"
cp "$pki/client.pem" "$work/source/driver/config/cert_v2.pem"
cp "$pki/client.key" "$work/source/driver/config/prikey_v2.pem"
cp "$driver" "$build/tools/libVelkasp.so" "$work/source/driver/"

# The target: a partition of the same size, formatted once; every run starts
# from a sparse copy of it.
if [[ ! -f $work/target-base.img ]]; then
  truncate -s $((image_mb * mib)) "$work/target-volume.img"
  mkntfs -F -f -q -c 4096 -p "$first" -H 255 -S 63 "$work/target-volume.img" >/dev/null 2>&1
  truncate -s $(((first + image_mb * mib / 512) * 512 + mib)) "$work/target-base.img"
  printf 'label: dos\n%s,%s,7\n' "$first" "$((image_mb * mib / 512))" | sfdisk -q "$work/target-base.img"
  dd if="$work/target-volume.img" of="$work/target-base.img" bs=4M seek=$((first * 512)) oflag=seek_bytes \
    conv=notrunc,sparse status=none
  rm -f "$work/target-volume.img"
fi
total_sectors=$(od -An -tu8 -j $((first * 512 + 0x28)) -N 8 "$work/target-base.img" | tr -d ' ')
begin=$((first * 512))
end=$((begin + image_mb * mib))

# peak <file>: the maximum resident set that /usr/bin/time wrote, in MiB.
peak() { awk '/Maximum resident set size/ {printf "%d", $6 / 1024}' "$1"; }

# clone <tls 0|1> <compress 0|1>: one pass; prints "seconds driver-MiB receiver-MiB".
clone() {
  local tls=$1 compress=$2
  rm -rf "$work/target-disk.img" "$work/target/state"
  mkdir -p "$work/target/state"
  cp --sparse=always "$work/target-base.img" "$work/target-disk.img"
  printf 'ipv6=False\nVOLUME_INFO_E=0 %s %s 1 %s %s 63 1\nSNAP_COMPLETE_NOTICE=yes\n' "$begin" "$end" \
    "$total_sectors" "$first" >"$work/target/bin/conf.ini"
  rm -rf "$work/target/bin/Logs"/*
  local input=/dev/null mode=-p
  if [[ $tls == 1 ]]; then
    mode=-e
    head -c 512 < <(printf '%s' "$pass"; head -c 512 /dev/zero) >"$work/receiver.stdin"
    input=$work/receiver.stdin
  fi
  (cd "$work/target/bin" && CLONE_MACHINE=$work/target/machine.json \
    exec /usr/bin/time -v -o "$work/receiver.time" ./velkord.exe "$mode" \
    <"$input" >"$work/receiver.out" 2>&1) &
  receiver_pid=$!
  for _ in $(seq 500); do clone_port_open && break; sleep 0.02; done
  local args=(--receiver 127.0.0.1 --volume "$source_path=E" --interval-ms 20)
  [[ $compress == 1 ]] && args+=(--compress)
  [[ $tls == 1 ]] && args+=(--encrypt --pass-file "$pki/pass")
  local start end
  start=$(date +%s.%N)
  CLONE_MACHINE=$work/source/machine.json /usr/bin/time -v -o "$work/driver.time" \
    "$work/source/driver/clone-driver" "${args[@]}" >"$work/driver.out" 2>&1 ||
    { cat "$work/driver.out" >&2; return 1; }
  end=$(date +%s.%N)
  wait "$receiver_pid" || { cat "$work/receiver.out" >&2; return 1; }
  receiver_pid=
  grep -q 'RECONF_RESTORE_INFOR_NOTICE=yes' "$work/target/bin/conf.ini" || { echo "restore failed" >&2; return 1; }
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}') $(peak "$work/driver.time") $(peak "$work/receiver.time")"
}

# The anchors; each prints its seconds.
seconds_of() {  # seconds_of <command...>
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}
ntfsclone_file() { rm -f "$work/anchor.img"; ntfsclone -f -q --overwrite "$work/anchor.img" "$volume" >/dev/null 2>&1; }
ntfsclone_synced() { ntfsclone_file && sync "$work/anchor.img"; }
# The target's sparse twin is made before the clock starts.
dd_durable() { dd if="$work/used.bytes" of="$work/dd-target.img" bs=4M conv=notrunc,fdatasync status=none; }
lz4_used() { lz4 -1 -q -c "$work/used.bytes" >/dev/null; }
anchor() {  # anchor <name>
  case $1 in
    ntfsclone) seconds_of ntfsclone_file ;;
    ntfsclone_sync) seconds_of ntfsclone_synced ;;
    dd)
      rm -f "$work/dd-target.img"
      truncate -s $((image_mb * mib)) "$work/dd-target.img"
      seconds_of dd_durable
      rm -f "$work/dd-target.img"
      ;;
    lz4) seconds_of lz4_used ;;
  esac
}

# The engine compresses on the online processors less one (1 to 8).
online=$(getconf _NPROCESSORS_ONLN)
usable=$(nproc)
workers=$((online - 1 < 1 ? 1 : (online - 1 > 8 ? 8 : online - 1)))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Warm the page cache for every reader.
cat "$work/used.bytes" "$disk" >/dev/null

declare -A times memd memr
for round in $(seq "$rounds"); do
  echo "round $round of $rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  for name in ntfsclone ntfsclone_sync dd; do times[$name]+="$(anchor "$name") "; done
  for mode in $modes; do
    case $mode in
      plain) r=$(clone 0 0) ;;
      tls) r=$(clone 1 0) ;;
      tlslz4) r=$(clone 1 1) ;;
    esac
    read -r s d v <<<"$r"
    times[$mode]+="$s "
    memd[$mode]+="$d "
    memr[$mode]+="$v "
  done
  times[lz4]+="$(anchor lz4) "
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
rate() { awk -v b="$2" -v s="$(median "${times[$1]}")" 'BEGIN {printf "%.1f", b / 1048576 / s}'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN {printf "%.2fx", x / y}'; }
mbytes=$(stat -c %s "$work/used.bytes")
ntfsclone_rate=$(rate ntfsclone "$used_bytes")
synced_rate=$(rate ntfsclone_sync "$used_bytes")
dd_rate=$(rate dd "$mbytes")
lz4_rate=$(rate lz4 "$mbytes")
echo
echo "median of $rounds rounds, $((used_bytes / mib)) MiB used of a ${image_mb} MiB volume (MiB/s of used data)"
echo "load average before: $load_before, after: $load_after; processors online: $online, usable here: $usable;" \
  "compression workers: $workers"
# The 1-minute load average, before or after, whichever is higher.
load=$(awk -v a="${load_before%% *}" -v b="${load_after%% *}" 'BEGIN {print (a > b ? a : b)}')
if awk -v l="$load" -v n="$usable" 'BEGIN {exit !(l > n / 2)}'; then
  echo "UNRELIABLE: the load average $load is above half the $usable processors; the machine was not quiet"
fi
printf '%-28s %9s %10s %10s %12s %12s\n' "" "MiB/s" "x dd" "x anchor" "engine MiB" "receiver MiB"
printf '%-28s %9s\n' "dd conv=fdatasync" "$dd_rate"
printf '%-28s %9s %10s\n' "ntfsclone + sync" "$synced_rate" "$(ratio "$synced_rate" "$dd_rate")"
printf '%-28s %9s %10s\n' "ntfsclone (no sync)" "$ntfsclone_rate" "$(ratio "$ntfsclone_rate" "$dd_rate")"
printf '%-28s %9s\n' "lz4 -1 over the used bytes" "$lz4_rate"
for mode in $modes; do
  r=$(rate "$mode" "$used_bytes")
  case $mode in
    plain) name="clone, plain TCP"; a="$(ratio "$r" "$synced_rate") ntfsclone+sync" ;;
    tls) name="clone, TLS"; a="$(ratio "$r" "$synced_rate") ntfsclone+sync" ;;
    tlslz4) name="clone, TLS + LZ4"; a="$(ratio "$r" "$lz4_rate") lz4 -1" ;;
  esac
  printf '%-28s %9s %10s %10s %12s %12s\n' "$name" "$r" "$(ratio "$r" "$dd_rate")" "${a%% *}" \
    "$(median "${memd[$mode]}")" "$(median "${memr[$mode]}")"
done
echo "x anchor: plain TCP and TLS against ntfsclone + sync, TLS + LZ4 against lz4 -1 (one core)"
echo "aims: every clone mode at least 0.8x dd conv=fdatasync; TLS + LZ4 at least 1.5x lz4 -1;" \
  "engine and receiver at most 256 MiB each"
