#!/bin/sh
# Drives the macOS compiler wrapper with a stand-in Zig and ld64.lld-16 and
# checks that every way through it leaves $TMPDIR as it found it.
# usage: zig_wrapper_check.sh WRAPPER
set -eu

if [ "$#" -ne 1 ]; then
  echo "usage: $0 WRAPPER" >&2
  exit 2
fi
wrapper=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/bin" "$work/prefix/zig" "$work/path" "$work/tmp"
ln -s "$wrapper" "$work/prefix/bin/zig-c++"

# Zig's stand-in: with -v it names the link it made, as Zig does. ZIG_MODE
# picks a failed compile or a link that names no ld line.
cat >"$work/prefix/zig/zig" <<'EOF'
#!/bin/sh
case "${ZIG_MODE:-ok}" in
  fail) echo "error: stand-in failure" >&2; exit 3 ;;
  silent) exit 0 ;;
esac
for arg in "$@"; do
  [ "$arg" = -v ] && echo "zig ld -dylib -o out.dylib a.o -lSystem -lc" >&2
done
exit 0
EOF
# The linker's stand-in records what it was given.
cat >"$work/path/ld64.lld-16" <<EOF
#!/bin/sh
echo "\$@" >"$work/ld-args"
EOF
chmod +x "$work/prefix/zig/zig" "$work/path/ld64.lld-16"

failures=0
fail() {
  echo "$mode: $*" >&2
  failures=$((failures + 1))
}
# mode, then the exit status the wrapper must give
for case in "ok 0" "fail 3" "silent 1" "plain 0"; do
  set -- $case
  mode=$1
  expected=$2
  list="-Xlinker -exported_symbols_list -Xlinker exports.txt"
  [ "$mode" = plain ] && list=
  rm -f "$work/ld-args"
  status=0
  (cd "$work" && ZIG_MODE=$mode TMPDIR="$work/tmp" PATH="$work/path:$PATH" \
    "$work/prefix/bin/zig-c++" $list -o out.dylib a.o) >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected"
  left=$(ls -A "$work/tmp")
  if [ -n "$left" ]; then
    fail "left in TMPDIR: $left"
    rm -rf "$work/tmp" && mkdir "$work/tmp"
  fi
  # The export-list link reached the linker, with the list.
  if [ "$mode" = ok ]; then
    case "$(cat "$work/ld-args" 2>/dev/null)" in
      *"-exported_symbols_list exports.txt") ;;
      *) fail "the linker was not given the export list" ;;
    esac
  fi
done
[ "$failures" -eq 0 ] && echo "every way through the wrapper leaves TMPDIR as it found it"
exit "$failures"
