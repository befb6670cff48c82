#!/usr/bin/env bash
# Installs what is missing, builds with the given preset and runs every test.
# Without a preset: the Linux build ("default"), then the Windows build under
# wine ("windows").
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  bash "$0" default
  exec bash "$0" windows
fi
preset="$1"

if [ "$preset" = windows ]; then
  exec bash scripts/test-windows.sh
fi
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
