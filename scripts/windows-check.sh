#!/usr/bin/env bash
# Compiles every unit of the system code above platform/ for Windows with the
# mingw-w64 cross compiler (syntax only: nothing is linked), and fails when a
# unit does not compile, when the system code includes a POSIX-only header
# (mingw-w64 carries some that the Windows SDK lacks) or when compiler-specific
# code appears outside platform/. The system code then sees the SDK's headers through
# platform/windows/ (one header per layer header name) instead of the layer.
#
# Usage: scripts/windows-check.sh [work-dir]   (default build/windows-check)
# CLONE_JOBS=N compiles N units at once (default: the number of processors).
set -euo pipefail
[[ ${1:-} == --help || ${1:-} == -h ]] && { sed -n '2,/^set -/s/^# \{0,1\}//p' "$0"; exit 0; }
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/windows-check}
jobs=${CLONE_JOBS:-$(nproc)}
cxx=x86_64-w64-mingw32-g++-posix

# The folders of system code; tests and test hosts are not part of it.
folders=(clonecore codec engine receiver agent confini)
# Units that still reach POSIX or the layer's own names directly; they are
# skipped (and named) until they are ported.
pending=()

if ! command -v "$cxx" >/dev/null; then
  echo "== installing the mingw-w64 cross compiler"
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends g++-mingw-w64-x86-64-posix >/dev/null
fi

# Stage only the library headers the system code includes: /usr/include
# itself never goes on the path (it would bring glibc's headers).
stage=$work/include
rm -rf "$stage" && mkdir -p "$stage"
for lib in openssl fmt spdlog nlohmann; do
  [ -d "/usr/include/$lib" ] || { echo "missing /usr/include/$lib (run scripts/setup.sh)"; exit 1; }
  cp -r "/usr/include/$lib" "$stage/"
done
cp /usr/include/x86_64-linux-gnu/openssl/*.h "$stage/openssl/"   # configuration headers
cp /usr/include/lz4.h /usr/include/tinyxml2.h "$stage/"

includes=(-I"$top/platform/windows")
for folder in "${folders[@]}"; do
  while IFS= read -r dir; do includes+=(-I"$dir"); done < <(find "$top/$folder" -type d ! -name testhost | sort)
done
# The interfaces of drivers outside the system (drivers/): plain headers
# that serve both sides.
while IFS= read -r dir; do includes+=(-I"$dir"); done < <(find "$top/drivers" -mindepth 1 -type d | sort)
includes+=(-isystem "$stage")

mapfile -t all < <(cd "$top" && find "${folders[@]}" -name '*.cpp' ! -name '*_test.cpp' ! -path '*/testhost/*' | sort)
units=()
for unit in "${all[@]}"; do
  [[ " ${pending[*]} " == *" $unit "* ]] || units+=("$unit")
done
defines=(-std=c++20 -Wpedantic -Wformat -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601
         -DSPDLOG_FMT_EXTERNAL)
flags=("${defines[@]}" -fsyntax-only)

# The SDK's and the standard library's big headers, parsed once: every unit
# starts with them (a header that forgets one still compiles here).
cat > "$work/common.h" <<'HEADERS'
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
HEADERS
"$cxx" "${defines[@]}" -x c++-header "$work/common.h" -o "$work/common.h.gch"

log=$work/errors.txt
: > "$log"
export cxx top log
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} sh -c \
  'cd "$top" && "$cxx" "$@" {} > "$log.$$" 2>&1 || { echo "FAILED {}"; cat "$log.$$"; } >> "$log"; rm -f "$log.$$"' \
  sh "${flags[@]}" -include "$work/common.h" -Winvalid-pch "${includes[@]}"

failed=$(grep -c '^FAILED ' "$log" || true)
echo "== ${#units[@]} units, $failed failed to compile for Windows; ${#pending[@]} not yet ported"
grep '^FAILED ' "$log" || true

# POSIX-only headers: the system code reaches the system through the
# Windows interfaces (the layer serves them here) and standard C++ alone.
posix='unistd\.h|strings\.h|dirent\.h|pthread\.h|poll\.h|sys/socket\.h|sys/mman\.h|sys/wait\.h|netinet/[^>"]*|arpa/[^>"]*|dlfcn\.h|termios\.h'
posix_includes=$(cd "$top" && grep -rnE --include='*.h' --include='*.cpp' --exclude='*_test.cpp' --exclude-dir=testhost \
  "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($posix)[>\"]" "${folders[@]}" || true)
if [ -n "$posix_includes" ]; then
  echo "== POSIX-only headers in the system code:"
  echo "$posix_includes"
fi

# Compiler-specific code (extensions, built-ins, the compilers' own names)
# belongs in platform/ alone.
compiler_names='__builtin_|__attribute__|__PRETTY_FUNCTION__|__FUNCSIG__|__FUNCDNAME__|__declspec|__GNUC__|__clang__|_MSC_VER|__extension__|__typeof__|__asm__|__int128'
builtins=$(cd "$top" && grep -rn --include='*.h' --include='*.cpp' -E "$compiler_names" "${folders[@]}" || true)
if [ -n "$builtins" ]; then
  echo "== compiler-specific code outside platform/:"
  echo "$builtins"
fi
if [ "$failed" != 0 ] || [ -n "$posix_includes" ] || [ -n "$builtins" ]; then
  echo "errors: $log"
  exit 1
fi
echo "Windows check passed."
