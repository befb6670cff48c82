#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the reference host
# loads the plug-in, lets it archive snapshots every 5 seconds for 15 seconds,
# prints the answers of a current, a snapshots and a history query, and shuts
# it down.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
./build/default/host/qor-host run --plugin ./build/default/metrics/libqor_metrics.so --interval 5 --for 15
