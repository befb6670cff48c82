#!/usr/bin/env bash
# The macOS deliverable: cross-builds libqor_metrics.dylib, qor-host and every
# test program for x86-64 macOS with Zig. Nothing built for macOS runs here;
# ctest reads the module dylibs' Mach-O tables.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-macos-deps.sh
cmake --preset macos
nice cmake --build --preset macos -j "$(nproc)"
ctest --preset macos -j "$(nproc)"
