# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors

# The compile and link flags of the project's own targets, given per target
# (gwcore_target_flags) so that a parent project that builds this one as a
# subproject keeps its own flags for its own targets.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)

if(GWCORE_BUILD_SHARED AND NOT GWCORE_PIC)
  message(FATAL_ERROR "GWCORE_PIC=OFF needs GWCORE_BUILD_SHARED=OFF: the shared library is built from the same objects")
endif()
if(GWCORE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GWCORE_BUILD_FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
endif()

# The sanitizers of the sanitizer build, and of the fuzz targets and the
# code they test.
set(GWCORE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Hardening. AUTO turns each half on when the caller gave no flags of that
# kind: a packager's CFLAGS and LDFLAGS (dpkg-buildflags) already carry their
# own choice, and are honoured as they are.
string(STRIP "${CMAKE_C_FLAGS}${CMAKE_CXX_FLAGS}" gw_caller_compile_flags)
string(STRIP "${CMAKE_EXE_LINKER_FLAGS}${CMAKE_SHARED_LINKER_FLAGS}" gw_caller_link_flags)
string(TOUPPER "${GWCORE_HARDENING}" gw_hardening)
if(gw_hardening STREQUAL "AUTO")
  set(gw_harden_compile OFF)
  set(gw_harden_link OFF)
  if(gw_caller_compile_flags STREQUAL "")
    set(gw_harden_compile ON)
  endif()
  if(gw_caller_link_flags STREQUAL "")
    set(gw_harden_link ON)
  endif()
elseif(gw_hardening MATCHES "^(ON|OFF)$")
  set(gw_harden_compile ${gw_hardening})
  set(gw_harden_link ${gw_hardening})
else()
  message(FATAL_ERROR "GWCORE_HARDENING is ${GWCORE_HARDENING}: give AUTO, ON or OFF")
endif()
set(GWCORE_HARDENING_COMPILE_FLAGS "")
set(GWCORE_HARDENING_LINK_FLAGS "")
if(gw_harden_compile)
  list(APPEND GWCORE_HARDENING_COMPILE_FLAGS -fstack-protector-strong)
  # _FORTIFY_SOURCE works only in optimised code (glibc warns otherwise), and
  # the sanitizers check the same calls more closely.
  if(NOT GWCORE_SANITIZE AND NOT GWCORE_BUILD_FUZZ)
    list(APPEND GWCORE_HARDENING_COMPILE_FLAGS
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE$<SEMICOLON>-D_FORTIFY_SOURCE=2>)
  endif()
endif()
if(gw_harden_link)
  list(APPEND GWCORE_HARDENING_LINK_FLAGS -Wl,-z,relro,-z,now)
endif()
message(STATUS "gwcore hardening: compile ${gw_harden_compile}, link ${gw_harden_link} (GWCORE_HARDENING=${GWCORE_HARDENING})")

# gwcore_target_flags(TARGET): the project's warnings (errors with
# GWCORE_WERROR), reproducible source paths, hardening and, in a sanitizer
# build, the sanitizers, on one target of this project.
function(gwcore_target_flags target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2)
  if(GWCORE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Reproducible builds: binaries name source files relative to the tree
  # (assertion texts, debug information), never by the clone's absolute path.
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_compile_options(${target} PRIVATE ${GWCORE_HARDENING_COMPILE_FLAGS})
  if(GWCORE_SANITIZE)
    target_compile_options(${target} PRIVATE ${GWCORE_SANITIZER_FLAGS})
  endif()
  if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    target_link_options(${target} PRIVATE ${GWCORE_HARDENING_LINK_FLAGS})
    if(GWCORE_SANITIZE)
      target_link_options(${target} PRIVATE ${GWCORE_SANITIZER_FLAGS})
    endif()
  endif()
  if(GWCORE_PIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# gwcore_fuzz_instrument(TARGET): in a fuzz build, the code under test gets
# the coverage feedback that guides the fuzzer and the sanitizers that catch
# its faults.
function(gwcore_fuzz_instrument target)
  if(GWCORE_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${GWCORE_SANITIZER_FLAGS})
  endif()
endfunction()
