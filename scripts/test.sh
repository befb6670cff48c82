#!/usr/bin/env bash
# Installs what is missing, builds with the given preset and runs every test.
# Without a preset: the Linux build ("default"), the Windows build under
# wine ("windows"), then the macOS cross build and its checks ("macos").
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  bash "$0" default
  bash "$0" windows
  exec bash "$0" macos
fi
preset="$1"

if [ "$preset" = windows ]; then
  exec bash scripts/test-windows.sh
fi
if [ "$preset" = macos ]; then
  exec bash scripts/test-macos.sh
fi
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
