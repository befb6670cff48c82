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
jobs=$(nproc)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
. scripts/capnproto-source.sh

# --- Debian packages --------------------------------------------------------
# The build machine's packages first: its capnp is the code generator, and the
# header-only libraries are copied from it.
bash scripts/install-deps.sh
packages=(g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- Reuse ------------------------------------------------------------------
capnp_version=$(dpkg-query -W -f='${Version}' capnproto)
stamp_text="script $(cat scripts/build-windows-deps.sh scripts/capnproto-source.sh | sha256sum | cut -d' ' -f1)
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
capnproto_source "$work" "$capnp_version"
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

# Only the runtime libraries: the schema compiler comes from the build
# machine's capnproto package.
cmake -S "$capnp_src" -B "$work/capnp-build" "${cross[@]}" \
  -DBUILD_TESTING=OFF -DCAPNP_LITE=OFF -DBUILD_SHARED_LIBS=OFF -DWITH_OPENSSL=OFF -DWITH_ZLIB=OFF \
  -DCAPNP_EXECUTABLE=/usr/bin/capnp -DCAPNPC_CXX_EXECUTABLE=/usr/bin/capnpc-c++ >"$work/capnp-configure.log"
nice cmake --build "$work/capnp-build" -j "$jobs" --target kj kj-async capnp capnp-rpc
# Installed by hand: cmake --install would want the tools (capnp, capnpc-c++)
# built for Windows as well. The package file below stands in for the one
# Cap'n Proto installs and points at the build machine's code generator.
mkdir -p "$prefix/lib/cmake/CapnProto" "$prefix/include"
for lib in kj kj-async capnp capnp-rpc; do
  find "$work/capnp-build" -name "lib$lib.a" -exec cp {} "$prefix/lib/" \;
done
(cd "$capnp_src/src" && find kj capnp \( -name '*.h' -o -name '*.capnp' \) ! -name '*-test*' \
  -exec cp --parents {} "$prefix/include/" \;)
capnp_upstream=${capnp_version%%-*}
cat >"$prefix/lib/cmake/CapnProto/CapnProtoConfig.cmake" <<CFG
# Cap'n Proto $capnp_upstream cross-built as static libraries for Windows.
get_filename_component(_qor_capnp_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(CapnProto_VERSION $capnp_upstream)
set(CAPNP_EXECUTABLE /usr/bin/capnp CACHE FILEPATH "Location of capnp executable")
set(CAPNPC_CXX_EXECUTABLE /usr/bin/capnpc-c++ CACHE FILEPATH "Location of capnpc-c++ executable")
set(CAPNP_INCLUDE_DIRECTORY "\${_qor_capnp_prefix}/include")
foreach(_qor_lib kj kj-async capnp capnp-rpc)
  if(NOT TARGET CapnProto::\${_qor_lib})
    add_library(CapnProto::\${_qor_lib} STATIC IMPORTED)
    set_target_properties(CapnProto::\${_qor_lib} PROPERTIES
      IMPORTED_LOCATION "\${_qor_capnp_prefix}/lib/lib\${_qor_lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "\${_qor_capnp_prefix}/include")
  endif()
endforeach()
set_property(TARGET CapnProto::kj-async PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::kj ws2_32)
set_property(TARGET CapnProto::capnp PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::kj)
set_property(TARGET CapnProto::capnp-rpc PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::capnp CapnProto::kj-async CapnProto::kj)
include("\${CMAKE_CURRENT_LIST_DIR}/CapnProtoMacros.cmake")
set(CAPNP_INCLUDE_DIRS "\${CAPNP_INCLUDE_DIRECTORY}")
set(CAPNP_LIBRARIES CapnProto::capnp-rpc)
set(CAPNP_FOUND TRUE)
CFG
cp "$capnp_src/cmake/CapnProtoMacros.cmake" "$prefix/lib/cmake/CapnProto/"
cat >"$prefix/lib/cmake/CapnProto/CapnProtoConfigVersion.cmake" <<CFG
set(PACKAGE_VERSION $capnp_upstream)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
CFG

# --- Header-only libraries ---------------------------------------------------
# Asio and nlohmann JSON are header-only; copies in the prefix keep the build
# machine's /usr/include (glibc's headers) off the cross compiler's path.
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

# --- GoogleTest --------------------------------------------------------------
cmake -S /usr/src/googletest -B "$work/gtest-build" "${cross[@]}" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >"$work/gtest-configure.log"
nice cmake --build "$work/gtest-build" -j "$jobs"
cmake --install "$work/gtest-build" >/dev/null

rm -rf "$work"
printf '%s' "$stamp_text" >"$prefix/stamp"
echo "Windows dependencies ready in $prefix"
