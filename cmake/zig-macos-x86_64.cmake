# Cross build for x86-64 macOS 11 with Zig (clang, libc++ and the Darwin libc
# headers and libSystem stub it ships), nothing of Apple's SDK. The programs
# are built but cannot run here; the module libraries' Mach-O tables are read
# with llvm-objdump. QOR_MACOS_DEPS is the prefix scripts/build-macos-deps.sh
# fills with Zig, its wrappers, Cap'n Proto, GoogleTest and the header-only
# libraries.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(NOT QOR_MACOS_DEPS)
  set(QOR_MACOS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/macos-deps")
endif()
get_filename_component(QOR_MACOS_DEPS "${QOR_MACOS_DEPS}" ABSOLUTE)
set(QOR_MACOS_DEPS "${QOR_MACOS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_MACOS_DEPS)

set(CMAKE_C_COMPILER "${QOR_MACOS_DEPS}/bin/zig-cc")
set(CMAKE_CXX_COMPILER "${QOR_MACOS_DEPS}/bin/zig-c++")
set(CMAKE_AR "${QOR_MACOS_DEPS}/bin/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${QOR_MACOS_DEPS}/bin/zig-ranlib" CACHE FILEPATH "")

# The wrappers fix the target; empty values keep CMake from asking xcrun for
# an SDK and from adding -isysroot, -arch or a second minimum version.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

# Libraries, headers and packages only from the prefix; programs (the capnp
# code generator) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${QOR_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The schema compiler and its C++ plug-in run on the build machine.
set(CAPNP_EXECUTABLE /usr/bin/capnp CACHE FILEPATH "")
set(CAPNPC_CXX_EXECUTABLE /usr/bin/capnpc-c++ CACHE FILEPATH "")
