#!/usr/bin/env bash
# Zig as the x86-64 macOS 11 cross toolchain. scripts/build-macos-deps.sh
# installs this file as PREFIX/bin/zig-wrapper, with the links zig-cc, zig-c++,
# zig-ar and zig-ranlib to it; the name it is called by picks the tool, and
# Zig lives in PREFIX/zig.
set -euo pipefail
bin=$(cd "$(dirname "$0")" && pwd)
prefix=$(dirname "$bin")
zig="$prefix/zig/zig"
export ZIG_GLOBAL_CACHE_DIR="$prefix/zig-cache" ZIG_LOCAL_CACHE_DIR="$prefix/zig-cache"

case "$(basename "$0")" in
  zig-cc) driver=cc ;;
  zig-c++) driver=c++ ;;
  zig-ar) exec "$zig" ar "$@" ;;
  zig-ranlib) exec "$zig" ranlib "$@" ;;
  *) echo "$0: call me as zig-cc, zig-c++, zig-ar or zig-ranlib" >&2; exit 2 ;;
esac

# 11.0 exactly: with Zig's default minimum (11.7.1) its libSystem stub and
# ld64.lld disagree.
cmd=("$zig" "$driver" -target x86_64-macos.11.0)
exports=
while [ $# -gt 0 ]; do
  case "$1" in
    # CMake's compiler check asks the linker to be verbose; Zig's rejects -v.
    -Wl,-v) ;;
    # Zig would link an executable for -bundle.
    -bundle) cmd+=(-dynamiclib) ;;
    # Zig's linker has no export list; the library is linked again below.
    # (CMake writes LINKER:-exported_symbols_list,FILE in this form.)
    -Xlinker)
      if [ "${2:-}" = -exported_symbols_list ] && [ "${3:-}" = -Xlinker ] && [ $# -ge 4 ]; then
        exports=$4
        shift 3
      else
        cmd+=("$1")
      fi
      ;;
    # Zig does not know the extension and would copy the file to the object
    # unchanged (Cap'n Proto's sources).
    *.c++) cmd+=(-x c++ "$1" -x none) ;;
    *) cmd+=("$1") ;;
  esac
  shift
done
if [ -z "$exports" ]; then
  exec "${cmd[@]}"
fi

# A library with an export list: Zig links it (and builds its libc++,
# libc++abi and compiler-rt archives), and its verbose output names the link
# it made. ld64.lld repeats that link with the export list; libSystem is
# Zig's stub of it.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"${cmd[@]}" -v 2>"$log" || status=$?
grep -v -e '^zig ld ' -e '^ar rcs ' "$log" >&2 || true
[ "$status" -eq 0 ] || exit "$status"
line=$(grep '^zig ld ' "$log" | tail -n 1)
if [ -z "$line" ]; then
  echo "$0: Zig named no link to repeat" >&2
  exit 1
fi
read -r -a zig_ld <<<"${line#zig ld }"
ld=(ld64.lld-16 -arch x86_64 -platform_version macos 11.0 11.7)
for arg in "${zig_ld[@]}"; do
  case "$arg" in
    -lSystem) ld+=("$prefix/zig/lib/libc/darwin/libSystem.11.tbd") ;;
    -lc) ;;  # part of libSystem
    *) ld+=("$arg") ;;
  esac
done
rm -f "$log"  # the exec replaces this shell, and with it the trap
exec "${ld[@]}" -exported_symbols_list "$exports"
