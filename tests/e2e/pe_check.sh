#!/bin/sh
# Reads a Windows DLL's export or import table with objdump.
# usage: pe_check.sh OBJDUMP exports DLL
#          the DLL exports exactly the eight entry points
#        pe_check.sh OBJDUMP imports DLL ALLOWED...
#          the DLL imports from no DLL outside ALLOWED (names compared
#          without regard to case)
set -eu

if [ "$#" -lt 3 ]; then
  echo "usage: $0 OBJDUMP exports|imports DLL [ALLOWED...]" >&2
  exit 2
fi
objdump=$1
what=$2
dll=$3
shift 3

table=$(mktemp)
trap 'rm -f "$table"' EXIT INT TERM
"$objdump" -p "$dll" >"$table"

case "$what" in
  exports)
    # The name pointer table lists one "[ n] name" line per exported name.
    got=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$table" |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' | sort)
    want=$(printf '%s\n' qor_module_free_buffer_sdk qor_module_handle_sdk qor_module_init_sdk \
      qor_module_inject_services_sdk qor_module_metadata_sdk qor_module_on_ready_sdk \
      qor_module_sdk_version qor_module_shutdown_sdk | sort)
    if [ "$got" != "$want" ]; then
      echo "exports of $dll:"
      echo "$got"
      echo "wanted exactly:"
      echo "$want"
      exit 1
    fi
    echo "$dll exports exactly the eight entry points"
    ;;
  imports)
    got=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' "$table" | tr 'A-Z' 'a-z' | sort -u)
    allowed=$(printf '%s\n' "$@" | tr 'A-Z' 'a-z')
    bad=0
    for name in $got; do
      if ! printf '%s\n' "$allowed" | grep -qxF "$name"; then
        echo "$dll imports $name, which is not allowed"
        bad=1
      fi
    done
    [ "$bad" -eq 0 ] || exit 1
    echo "$dll imports only:" $got
    ;;
  *)
    echo "unknown check '$what'" >&2
    exit 2
    ;;
esac
