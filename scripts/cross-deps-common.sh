# Sourced by the cross-build dependency scripts (Windows, macOS), which set
# sudo_cmd, work (a scratch folder), prefix (where everything goes) and cross
# (the CMake arguments of a cross build) before calling these.
#
#   capnproto_source VERSION   Debian's capnproto source package, the same
#                              version as the build machine's capnp, so that
#                              the generated code and the cross-built library
#                              agree; unpacked in $work/capnproto (needs dpkg-dev)
#   capnproto_build PLATFORM KJ_ASYNC_LIBS
#                              its runtime libraries, static, into the prefix
#   header_only_install        Asio and nlohmann JSON into the prefix
#   googletest_build           GoogleTest and GoogleMock into the prefix

# Debian 12 lists its suites in deb822 form (sources.list.d/*.sources); older
# set-ups use one-line entries in sources.list. Only stanzas of this release's
# suites are mirrored, so third-party repositories without sources stay out.
capnproto_deb_src() {
  local codename tmp found f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  if apt-cache showsrc capnproto 2>/dev/null | grep -q '^Package: capnproto'; then
    return 0  # sources already known
  fi
  if grep -rqsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
    grep -rqsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources; then
    "${sudo_cmd[@]}" apt-get update
    return 0
  fi
  echo "Adding deb-src entries for $codename"
  tmp=$(mktemp)
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && is_deb && suite_ok) printf "%s\n", stanza
        stanza = ""; is_deb = 0; suite_ok = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1; stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == codename || index($i, codename "-") == 1) suite_ok = 1 }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f" >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    "${sudo_cmd[@]}" install -m 644 "$tmp" /etc/apt/sources.list.d/qor-deb-src.sources
    found=1
  fi
  if [ -f /etc/apt/sources.list ]; then
    grep -E "^[[:space:]]*deb[[:space:]].*[[:space:]]${codename}(-[a-z]+)?[[:space:]]" /etc/apt/sources.list |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >"$tmp" || true
    if [ -s "$tmp" ]; then
      "${sudo_cmd[@]}" install -m 644 "$tmp" /etc/apt/sources.list.d/qor-deb-src.list
      found=1
    fi
  fi
  rm -f "$tmp"
  if [ "$found" -eq 0 ]; then
    echo "no Debian $codename entry found to add deb-src for" >&2
    return 1
  fi
  "${sudo_cmd[@]}" apt-get update
}

capnproto_source() {
  local version=$1
  capnproto_deb_src
  (cd "$work" && apt-get source --download-only capnproto="$version" >/dev/null &&
    dpkg-source -x capnproto_*.dsc capnproto >/dev/null)
}

capnproto_build() {
  local platform=$1 version=$2 kj_async_libs=$3 lib capnp_upstream
  # Only the runtime libraries: the schema compiler comes from the build
  # machine's capnproto package.
  cmake -S "$work/capnproto" -B "$work/capnp-build" "${cross[@]}" \
    -DBUILD_TESTING=OFF -DCAPNP_LITE=OFF -DBUILD_SHARED_LIBS=OFF -DWITH_OPENSSL=OFF -DWITH_ZLIB=OFF \
    -DCAPNP_EXECUTABLE=/usr/bin/capnp -DCAPNPC_CXX_EXECUTABLE=/usr/bin/capnpc-c++ >"$work/capnp-configure.log"
  nice cmake --build "$work/capnp-build" -j "$(nproc)" --target kj kj-async capnp capnp-rpc
  # Installed by hand: cmake --install would want the tools (capnp, capnpc-c++)
  # built for the target as well. The package file below stands in for the one
  # Cap'n Proto installs and points at the build machine's code generator.
  mkdir -p "$prefix/lib/cmake/CapnProto" "$prefix/include"
  for lib in kj kj-async capnp capnp-rpc; do
    find "$work/capnp-build" -name "lib$lib.a" -exec cp {} "$prefix/lib/" \;
  done
  (cd "$work/capnproto/src" && find kj capnp \( -name '*.h' -o -name '*.capnp' \) ! -name '*-test*' \
    -exec cp --parents {} "$prefix/include/" \;)
  capnp_upstream=${version%%-*}
  cat >"$prefix/lib/cmake/CapnProto/CapnProtoConfig.cmake" <<CFG
# Cap'n Proto $capnp_upstream cross-built as static libraries for $platform.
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
set_property(TARGET CapnProto::kj-async PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::kj $kj_async_libs)
set_property(TARGET CapnProto::capnp PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::kj)
set_property(TARGET CapnProto::capnp-rpc PROPERTY INTERFACE_LINK_LIBRARIES CapnProto::capnp CapnProto::kj-async CapnProto::kj)
include("\${CMAKE_CURRENT_LIST_DIR}/CapnProtoMacros.cmake")
set(CAPNP_INCLUDE_DIRS "\${CAPNP_INCLUDE_DIRECTORY}")
set(CAPNP_LIBRARIES CapnProto::capnp-rpc)
set(CAPNP_FOUND TRUE)
CFG
  cp "$work/capnproto/cmake/CapnProtoMacros.cmake" "$prefix/lib/cmake/CapnProto/"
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
}

header_only_install() {
  # Asio and nlohmann JSON are header-only; copies in the prefix keep the
  # build machine's /usr/include (glibc's headers) off the cross compiler's
  # path.
  cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

googletest_build() {
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${cross[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >"$work/gtest-configure.log"
  nice cmake --build "$work/gtest-build" -j "$(nproc)"
  cmake --install "$work/gtest-build" >/dev/null
}
