# How every library of the tree is defined: gw_add_library(NAME ALIAS
# [STATIC|SHARED] SOURCES...) makes the library NAME with the alias
# gwcore::ALIAS, its public headers in <folder>/include (the same include
# paths in the build tree as after installation), the internal helpers of
# lib/internal visible to its sources only, and, in a fuzz build, the
# instrumentation of the code under test.
include(GNUInstallDirs)

if(GW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GW_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(GW_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# The code under test gets the coverage feedback that guides the fuzzer and
# the sanitizers that catch its faults. Whatever links it (the programs
# too) then needs the sanitizer runtimes.
function(gw_fuzz_instrument target)
  if(GW_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${GW_FUZZ_SANITIZERS})
    target_link_options(${target} INTERFACE ${GW_FUZZ_SANITIZERS})
  endif()
endfunction()

function(gw_add_library name alias)
  add_library(${name} ${ARGN})
  add_library(gwcore::${alias} ALIAS ${name})
  target_include_directories(${name}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE
      ${PROJECT_SOURCE_DIR}/lib/internal)
  gw_fuzz_instrument(${name})
endfunction()
