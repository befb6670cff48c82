# qor_add_module(<target> SOURCES ...): a loadable module library over the SDK
# that exports exactly the eight entry points.

# Apple's linker takes the export list as symbol names, with C's leading
# underscore; it is made from the Linux version script's names.
if(APPLE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/module_exports.map qor_module_exports REGEX "^[ \t]*qor_[a-z_]+;")
  list(TRANSFORM qor_module_exports REPLACE "^[ \t]*(qor_[a-z_]+);.*$" "_\\1")
  list(JOIN qor_module_exports "\n" qor_module_exports)
  # Rewritten only when it changes, so a new configure relinks nothing.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/module_exports.txt CONTENT "${qor_module_exports}\n")
endif()

function(qor_add_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  # On Apple a MODULE library is a bundle; hosts load a dylib, with the
  # install name @rpath/lib<name>.dylib.
  if(APPLE)
    add_library(${target} SHARED ${ARG_SOURCES})
  else()
    add_library(${target} MODULE ${ARG_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE qor_sdk qor_warnings)
  # libqor_metrics.so on Linux, qor_metrics.dll on Windows, libqor_metrics.dylib on macOS.
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  else()
    set_target_properties(${target} PROPERTIES PREFIX "lib")
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/module_exports.map"
      "LINKER:--no-undefined")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/module_exports.map)
  elseif(APPLE)
    # Said outright: CMake gives @rpath names only where it finds macOS 10.5
    # or later on the build machine (sw_vers), and an absolute path otherwise.
    set_target_properties(${target} PROPERTIES INSTALL_NAME_DIR "@rpath" BUILD_WITH_INSTALL_NAME_DIR ON)
    target_link_options(${target} PRIVATE "LINKER:-exported_symbols_list,${CMAKE_BINARY_DIR}/module_exports.txt")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_BINARY_DIR}/module_exports.txt)
  endif()
endfunction()
