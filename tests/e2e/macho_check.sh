#!/bin/sh
# Reads a macOS dylib's Mach-O tables with llvm-objdump.
# usage: macho_check.sh OBJDUMP exports DYLIB
#          the dylib exports exactly the eight entry points
#        macho_check.sh OBJDUMP dylibs DYLIB
#          it names only itself (@rpath/<file name>) and libSystem: the C++
#          runtime is inside it
#        macho_check.sh OBJDUMP platform DYLIB
#          a 64-bit x86-64 dylib for macOS 11.0 and later
set -eu

if [ "$#" -ne 3 ]; then
  echo "usage: $0 OBJDUMP exports|dylibs|platform DYLIB" >&2
  exit 2
fi
objdump=$1
what=$2
dylib=$3

table=$(mktemp)
trap 'rm -f "$table"' EXIT INT TERM

# got WANT...: the table's names, sorted, against exactly WANT.
compare() {
  want=$(printf '%s\n' "$@" | sort)
  if [ "$got" != "$want" ]; then
    echo "$what of $dylib:"
    echo "$got"
    echo "wanted exactly:"
    echo "$want"
    exit 1
  fi
}

case "$what" in
  exports)
    "$objdump" --macho --exports-trie "$dylib" >"$table"
    # One "0xOFFSET  name [flags]" line per exported name.
    got=$(sed -n 's/^0x[0-9a-fA-F]*[[:space:]]*\([^[:space:]]*\).*/\1/p' "$table" | sort)
    compare _qor_module_free_buffer_sdk _qor_module_handle_sdk _qor_module_init_sdk \
      _qor_module_inject_services_sdk _qor_module_metadata_sdk _qor_module_on_ready_sdk \
      _qor_module_sdk_version _qor_module_shutdown_sdk
    echo "$dylib exports exactly the eight entry points"
    ;;
  dylibs)
    "$objdump" --macho --dylibs-used "$dylib" >"$table"
    # One tab-indented "name (compatibility version ...)" line per library,
    # the dylib's own id first.
    got=$(sed -n 's/^[[:space:]]\{1,\}\([^[:space:]]*\) (compatibility version.*/\1/p' "$table" | sort)
    compare "@rpath/$(basename "$dylib")" /usr/lib/libSystem.B.dylib
    echo "$dylib uses only:" $got
    ;;
  platform)
    "$objdump" --macho --private-headers "$dylib" >"$table"
    header=$(sed -n '/^Mach header/{n;n;p;q;}' "$table")
    set -- $header
    if [ "${1:-}" != MH_MAGIC_64 ] || [ "${2:-}" != X86_64 ] || [ "${5:-}" != DYLIB ]; then
      echo "$dylib is not a 64-bit x86-64 dylib: $header"
      exit 1
    fi
    # The minimum macOS: minos of LC_BUILD_VERSION for platform macos, or
    # version of LC_VERSION_MIN_MACOSX.
    minos=$(awk '
      $1 == "cmd" { cmd = $2; platform = "" }
      cmd == "LC_BUILD_VERSION" && $1 == "platform" { platform = $2 }
      cmd == "LC_BUILD_VERSION" && platform == "macos" && $1 == "minos" { print $2 }
      cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version" { print $2 }
    ' "$table")
    if [ "$minos" != 11.0 ]; then
      echo "$dylib: minimum macOS '$minos', wanted 11.0"
      exit 1
    fi
    echo "$dylib: x86-64 dylib for macOS 11.0 and later"
    ;;
  *)
    echo "unknown check '$what'" >&2
    exit 2
    ;;
esac
