#!/usr/bin/env bash
# Prepares what the Windows cross build needs: the mingw-w64 toolchain (posix
# threads) and wine from Debian, then Cap'n Proto and GoogleTest cross-built as
# static libraries into one prefix. Nothing is rebuilt when the prefix was made
# from the same sources with the same script.
#
# usage: build-windows-deps.sh [PREFIX]   (default: build/windows-deps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
prefix=$(realpath -m "${1:-build/windows-deps}")
work="$prefix/src"
triple=x86_64-w64-mingw32

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
. scripts/cross-deps-common.sh

# --- Debian packages --------------------------------------------------------
# The build machine's packages with the cross toolchain's: its capnp is the
# code generator, and the header-only libraries are copied from it.
bash scripts/install-deps.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 dpkg-dev

# --- Reuse ------------------------------------------------------------------
capnp_version=$(dpkg-query -W -f='${Version}' capnproto)
stamp_text="script $(cat scripts/build-windows-deps.sh scripts/cross-deps-common.sh | sha256sum | cut -d' ' -f1)
toolchain $(sha256sum cmake/mingw-w64-x86_64.cmake | cut -d' ' -f1)
capnproto $capnp_version
asio $(dpkg-query -W -f='${Version}' libasio-dev)
json $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
googletest $(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)
compiler $($triple-g++-posix -dumpfullversion)"
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp_text" ]; then
  echo "Windows dependencies in $prefix are up to date"
  exit 0
fi

rm -rf "$prefix"
mkdir -p "$work"

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQOR_WINDOWS_DEPS="$prefix"
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

# --- Cap'n Proto -------------------------------------------------------------
# The same version as the build machine's capnp, so that generated code and
# library agree.
capnproto_source "$capnp_version"
capnp_src="$work/capnproto"

# 0.9.2's release tarball lacks the header that fixes the Windows API version
# for every kj source that includes windows.h.
if [ ! -f "$capnp_src/src/kj/win32-api-version.h" ]; then
  cat >"$capnp_src/src/kj/win32-api-version.h" <<'HDR'
#pragma once
// The Windows API version kj is written against, set before windows.h.
#ifndef WINVER
#define WINVER 0x0A00
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#ifndef NOSERVICE
#define NOSERVICE 1
#endif
#ifndef NOMCX
#define NOMCX 1
#endif
#ifndef NOIME
#define NOIME 1
#endif
HDR
fi
# The searcher wants the end of the needle, not its length.
sed -i 's/needle\.begin(), needle\.size()/needle.begin(), needle.end()/' "$capnp_src/src/kj/test-helpers.c++"

capnproto_build Windows "$capnp_version" "ws2_32"
header_only_install
googletest_build

rm -rf "$work"
printf '%s' "$stamp_text" >"$prefix/stamp"
echo "Windows dependencies ready in $prefix"
