# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model:
# the win32 model has no std::thread or std::mutex), run under wine.
# QOR_WINDOWS_DEPS is the prefix scripts/build-windows-deps.sh fills with
# Cap'n Proto, GoogleTest and the header-only libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QOR_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QOR_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

if(NOT QOR_WINDOWS_DEPS)
  set(QOR_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps")
endif()
get_filename_component(QOR_WINDOWS_DEPS "${QOR_WINDOWS_DEPS}" ABSOLUTE)
set(QOR_WINDOWS_DEPS "${QOR_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_WINDOWS_DEPS)

# Libraries, headers and packages only from the mingw sysroot and the prefix;
# programs (the capnp code generator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QOR_MINGW_TRIPLE} "${QOR_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The schema compiler and its C++ plug-in run on the build machine.
set(CAPNP_EXECUTABLE /usr/bin/capnp CACHE FILEPATH "")
set(CAPNPC_CXX_EXECUTABLE /usr/bin/capnpc-c++ CACHE FILEPATH "")
