# How every library of the tree is defined.
#
# gw_add_library(NAME ALIAS SOURCES...) makes the static library NAME
# (gwcore::ALIAS_static) and, unless GW_BUILD_SHARED is off, the shared
# library NAME_shared (gwcore::ALIAS) built from the same sources, file name
# libNAME.so.<major>. Both have their public headers in <folder>/include (the
# same include paths in the build tree as after installation), the internal
# helpers of lib/internal visible to their sources only, and, in a fuzz build,
# the instrumentation of the code under test. The programs and tests of the
# tree link the static libraries by their plain names (gwpool, gwaddr, ...).
#
# gw_link_libraries(NAME [PUBLIC ...] [PRIVATE ...]) links both forms: a
# library of the tree is taken in the same form (static with static, shared
# with shared), anything else as given.
#
# A shared library exports exactly what its public headers declare: the
# linker version script cmake/symbols/NAME.map names it by pattern (in46a_*,
# ippool_*, ...), so new functions of a module are exported without an edit
# here, and everything else stays local. The install tests check the exported
# set against the headers (install.exports) and the binary interface
# against abi/ (abi.*), both in tests/install.
include(GNUInstallDirs)

# The major version of every shared library's soname (libgwpool.so.0). It
# changes when an incompatible change of the binary interface is released:
# see the README's "Using the library".
set(GW_SOVERSION 0)

option(GW_SHARED "Build each library shared too (installed next to the static one)" ON)
set(GW_BUILD_SHARED ${GW_SHARED})
if(GW_FUZZ)
  # The fuzz targets link the instrumented static libraries only.
  set(GW_BUILD_SHARED OFF)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GW_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
endif()

# The code under test gets the coverage feedback that guides the fuzzer and
# the sanitizers that catch its faults. Whatever links it (the programs
# too) then needs the sanitizer runtimes.
function(gw_fuzz_instrument target)
  if(GW_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${GW_SANITIZER_FLAGS})
    target_link_options(${target} INTERFACE ${GW_SANITIZER_FLAGS})
  endif()
endfunction()

function(gw_library_common target)
  target_include_directories(${target}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE
      ${PROJECT_SOURCE_DIR}/lib/internal)
  gw_fuzz_instrument(${target})
endfunction()

function(gw_add_library name alias)
  set(sources ${ARGN})
  add_library(${name} STATIC ${sources})
  add_library(gwcore::${alias}_static ALIAS ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${alias}_static)
  gw_library_common(${name})
  set_property(GLOBAL APPEND PROPERTY GW_INSTALLED_LIBRARIES ${name})

  if(NOT GW_BUILD_SHARED)
    add_library(gwcore::${alias} ALIAS ${name})
    return()
  endif()
  set(map ${PROJECT_SOURCE_DIR}/cmake/symbols/${name}.map)
  if(NOT EXISTS ${map})
    message(FATAL_ERROR "${name}: no export list ${map}")
  endif()
  add_library(${name}_shared SHARED ${sources})
  add_library(gwcore::${alias} ALIAS ${name}_shared)
  set_target_properties(${name}_shared PROPERTIES
    OUTPUT_NAME ${name}
    EXPORT_NAME ${alias}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${GW_SOVERSION}
    LINK_DEPENDS ${map})
  # --as-needed: the sources are C++ but use nothing of its runtime, so no
  # shared library pulls libstdc++ into a C program. --no-undefined: every
  # dependency is named, so a consumer never has to name one for a shared
  # library. A sanitizer runtime is supplied by the program (clang does not
  # link it into shared libraries), so the check is left out there.
  target_link_options(${name}_shared PRIVATE
    -Wl,--version-script=${map} -Wl,--as-needed)
  if(NOT GW_SANITIZE)
    target_link_options(${name}_shared PRIVATE -Wl,--no-undefined)
  endif()
  gw_library_common(${name}_shared)
  set_property(GLOBAL APPEND PROPERTY GW_INSTALLED_LIBRARIES ${name}_shared)
endfunction()

function(gw_link_libraries name)
  target_link_libraries(${name} ${ARGN})
  if(NOT TARGET ${name}_shared)
    return()
  endif()
  set(items)
  foreach(item IN LISTS ARGN)
    if(TARGET ${item}_shared)
      list(APPEND items ${item}_shared)
    else()
      list(APPEND items ${item})
    endif()
  endforeach()
  target_link_libraries(${name}_shared ${items})
endfunction()
