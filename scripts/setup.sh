#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Runs apt-get only when something is missing; uses sudo when not root.
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }

packages=(
  build-essential cmake pkg-config g++ clang
  libssl-dev liblz4-dev libtinyxml2-dev libsafec-dev libhivex-dev libspdlog-dev libfdisk-dev
  nlohmann-json3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  ntfs-3g ntfs-3g-dev mtools dosfstools fdisk libhivex-bin libwin-hivex-perl openssl file
  iproute2 lz4 time ldmtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
