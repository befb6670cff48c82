#!/usr/bin/env bash
# The Windows deliverable: cross-builds qor_metrics.dll and the tests with
# mingw-w64 and runs them under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-windows-deps.sh
cmake --preset windows
nice cmake --build --preset windows -j "$(nproc)"

# A fresh wine prefix in the build folder for every run, and one wineserver
# for all of it: a server started and stopped per test program races
# ("recvmsg: Connection reset by peer").
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
export WINEPATH='Z:\usr\x86_64-w64-mingw32\lib'  # libwinpthread-1.dll
wineserver -k 2>/dev/null || true  # a server a killed earlier run left behind
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# wineboot also starts wine's background services. Started here, away from
# ctest's pipes, they cannot hold a test program's output open.
wineboot -i </dev/null >/dev/null 2>&1

ctest --preset windows -j "$(nproc)"
