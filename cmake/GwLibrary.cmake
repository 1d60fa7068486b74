# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors

# How the libraries of the tree are defined (docs/packaging.md shows how a new
# one is added).
#
# gwcore_add_part(NAME SOURCES... [INCLUDE dir...]) compiles one part of a
# public library once, into the object library gwcore_NAME_objects:
# position-independent (GWCORE_PIC), so that the shared and the static form
# of the library take the same objects and a build reports each warning
# once. Its public headers are in <folder>/include (or the INCLUDE folders),
# the internal helpers of lib/internal are visible to its sources only.
#
# gwcore_part_link(NAME [PUBLIC ...] [PRIVATE ...]) gives a part what it
# compiles against: other parts (by NAME) or imported targets.
#
# gwcore_add_library(NAME VERSION_NODE node MAP file PARTS part...
#   [DEPENDS library...] [LINK target...] [PC_REQUIRES mod...] [PC_REQUIRES_PRIVATE mod...]
#   [PC_LIBS_PRIVATE flag...] [DESCRIPTION text] [ABI_BASELINE file] [CONSTANTS_BASELINE file])
# makes the public library libNAME from its parts: the shared form NAME
# (gwcore::NAME, libNAME.so.<major> -> libNAME.so.<version>) and the static
# form NAME_static (gwcore::NAME_static, libNAME.a). The shared form exports
# what the linker version script MAP names (by pattern, under the version
# node), binds its own calls inside itself, and names its dependencies
# so that a consumer never has to: DEPENDS are public libraries of this tree
# whose headers its own include (each form takes the same form of them),
# LINK anything else it needs inside (imported targets such as
# PkgConfig::TALLOC). With GWCORE_INSTALL, both forms,
# the parts' headers and the pkg-config file NAME.pc are installed. The
# library is recorded for the install, export, symbol and ABI tests
# (tests/install), which take each public library as it comes.
#
# gwcore_add_internal_library(NAME SOURCES...) makes the static library
# gwcore_NAME for the programs and tests only: never installed.
include(GNUInstallDirs)

function(gwcore_add_part name)
  cmake_parse_arguments(ARG "" "" "INCLUDE" ${ARGN})
  set(target gwcore_${name}_objects)
  add_library(${target} OBJECT ${ARG_UNPARSED_ARGUMENTS})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  set(build_includes)
  foreach(dir IN LISTS ARG_INCLUDE)
    list(APPEND build_includes $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${target}
    PUBLIC ${build_includes}
    PRIVATE ${PROJECT_SOURCE_DIR}/lib/internal)
  set_target_properties(${target} PROPERTIES GWCORE_PART_INCLUDES "${ARG_INCLUDE}")
  # The handle checks of lib/internal/gw_guard.h, inside the library only.
  if(GWCORE_CHECKED)
    target_compile_definitions(${target} PRIVATE GWCORE_CHECKED=1)
  endif()
  gwcore_target_flags(${target})
  gwcore_fuzz_instrument(${target})
endfunction()

function(gwcore_part_link name)
  set(items)
  foreach(item IN LISTS ARGN)
    if(TARGET gwcore_${item}_objects)
      list(APPEND items gwcore_${item}_objects)
    else()
      list(APPEND items ${item})
    endif()
  endforeach()
  target_link_libraries(gwcore_${name}_objects ${items})
endfunction()

# The include folders of the parts, as a library's usage requirement.
function(gw_part_includes out)
  set(build)
  foreach(part IN LISTS ARGN)
    get_target_property(dirs gwcore_${part}_objects GWCORE_PART_INCLUDES)
    foreach(dir IN LISTS dirs)
      list(APPEND build $<BUILD_INTERFACE:${dir}>)
    endforeach()
  endforeach()
  set(${out} ${build} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}> PARENT_SCOPE)
endfunction()

function(gw_library_form target name type parts links depends)
  set(objects)
  foreach(part IN LISTS parts)
    list(APPEND objects $<TARGET_OBJECTS:gwcore_${part}_objects>)
  endforeach()
  add_library(${target} ${type} ${objects})
  gw_part_includes(includes ${parts})
  target_include_directories(${target} PUBLIC ${includes})
  target_link_libraries(${target} PUBLIC ${depends} PRIVATE ${links})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  gwcore_target_flags(${target})
endfunction()

# The pkg-config file, written at configure time. Its prefix is found from
# the file's own place (${pcfiledir}), so an installed tree can be moved;
# only a libdir or includedir outside the prefix is named absolutely.
# GWCORE_PKGCONFIG_RELOCATABLE=OFF writes the install prefix instead, for a
# distribution package that is never moved and wants plain paths.
function(gw_write_pc name description requires requires_private libs_private)
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${pcdir}")
    set(pcdir_full ${pcdir})
  else()
    set(pcdir_full ${CMAKE_INSTALL_PREFIX}/${pcdir})
  endif()
  cmake_path(NORMAL_PATH pcdir_full)
  set(prefix_full ${CMAKE_INSTALL_PREFIX})
  cmake_path(NORMAL_PATH prefix_full)
  cmake_path(IS_PREFIX prefix_full "${pcdir_full}" NORMALIZE pc_in_prefix)
  if(pc_in_prefix AND NOT GWCORE_PKGCONFIG_RELOCATABLE)
    set(GW_PC_PREFIX "${prefix_full}")
  elseif(pc_in_prefix)
    file(RELATIVE_PATH up "${pcdir_full}" "${prefix_full}")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(GW_PC_PREFIX "\${pcfiledir}/${up}")
  else()
    set(GW_PC_PREFIX "${prefix_full}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    set(dir ${CMAKE_INSTALL_${kind}})
    if(NOT IS_ABSOLUTE "${dir}")
      set(GW_PC_${kind} "\${prefix}/${dir}")
    else()
      cmake_path(IS_PREFIX prefix_full "${dir}" NORMALIZE under)
      if(under AND pc_in_prefix)
        file(RELATIVE_PATH rel "${prefix_full}" "${dir}")
        set(GW_PC_${kind} "\${prefix}/${rel}")
      else()
        set(GW_PC_${kind} "${dir}")
      endif()
    endif()
  endforeach()
  set(GW_PC_NAME ${name})
  set(GW_PC_DESCRIPTION "${description}")
  set(GW_PC_VERSION ${PROJECT_VERSION})
  # Libs names the shared library, which names its own dependencies; a
  # static link (pkg-config --static) adds the private ones.
  set(GW_PC_REQUIRES_LINES "")
  if(requires)
    list(JOIN requires ", " line)
    string(APPEND GW_PC_REQUIRES_LINES "Requires: ${line}\n")
  endif()
  if(requires_private)
    list(JOIN requires_private ", " line)
    string(APPEND GW_PC_REQUIRES_LINES "Requires.private: ${line}\n")
  endif()
  set(GW_PC_LIBS_PRIVATE_LINE "")
  if(libs_private)
    list(JOIN libs_private " " line)
    set(GW_PC_LIBS_PRIVATE_LINE "Libs.private: ${line}\n")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  if(GWCORE_INSTALL)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${pcdir})
  endif()
endfunction()

function(gwcore_add_library name)
  cmake_parse_arguments(ARG "" "VERSION_NODE;MAP;DESCRIPTION;ABI_BASELINE;CONSTANTS_BASELINE"
    "PARTS;DEPENDS;LINK;PC_REQUIRES;PC_REQUIRES_PRIVATE;PC_LIBS_PRIVATE" ${ARGN})
  foreach(required VERSION_NODE MAP PARTS)
    if(NOT ARG_${required})
      message(FATAL_ERROR "gwcore_add_library(${name}): ${required} missing")
    endif()
  endforeach()
  if(NOT EXISTS ${ARG_MAP})
    message(FATAL_ERROR "${name}: no export list ${ARG_MAP}")
  endif()

  set(static_depends)
  foreach(lib IN LISTS ARG_DEPENDS)
    list(APPEND static_depends ${lib}_static)
  endforeach()
  gw_library_form(${name}_static ${name} STATIC "${ARG_PARTS}" "${ARG_LINK}" "${static_depends}")
  add_library(gwcore::${name}_static ALIAS ${name}_static)
  set_target_properties(${name}_static PROPERTIES EXPORT_NAME ${name}_static)
  set(installed ${name}_static)

  if(GWCORE_BUILD_SHARED)
    gw_library_form(${name} ${name} SHARED "${ARG_PARTS}" "${ARG_LINK}" "${ARG_DEPENDS}")
    set_target_properties(${name} PROPERTIES
      EXPORT_NAME ${name}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      LINK_DEPENDS ${ARG_MAP})
    # --version-script: every export under the version node, everything else
    # local. -Bsymbolic-functions: the library's calls of its own functions
    # (lookup, in46a_inc, ippool_hashadd ...) stay inside it, so a program's
    # function of the same name never changes what the library computes.
    # --as-needed: the sources are C++ but use nothing of its runtime, so the
    # library never pulls libstdc++ into a C program. --no-undefined: every
    # dependency is named. A sanitizer runtime is supplied by the program
    # (clang does not link it into shared libraries), so that check is left
    # out there.
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${ARG_MAP} -Wl,-Bsymbolic-functions -Wl,--as-needed)
    if(NOT GWCORE_SANITIZE)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    list(APPEND installed ${name})
  else()
    add_library(gwcore::${name} ALIAS ${name}_static)
  endif()
  if(NOT TARGET gwcore::${name})
    add_library(gwcore::${name} ALIAS ${name})
  endif()

  set(headers)
  foreach(part IN LISTS ARG_PARTS)
    get_target_property(dirs gwcore_${part}_objects GWCORE_PART_INCLUDES)
    list(APPEND headers ${dirs})
  endforeach()
  if(GWCORE_INSTALL)
    install(TARGETS ${installed}
      EXPORT gwcoreTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    foreach(dir IN LISTS headers)
      install(DIRECTORY ${dir}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
    endforeach()
  endif()
  gw_write_pc(${name} "${ARG_DESCRIPTION}" "${ARG_PC_REQUIRES}" "${ARG_PC_REQUIRES_PRIVATE}"
    "${ARG_PC_LIBS_PRIVATE}")

  # What the baseline renewal (scripts/abi-baseline.sh) needs to know of the
  # library, in a file it can source.
  if(GWCORE_BUILD_SHARED)
    list(JOIN headers " " headers_text)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/public-libraries/${name}.sh CONTENT
"name='${name}'
so='$<TARGET_FILE:${name}>'
abi='${ARG_ABI_BASELINE}'
constants='${ARG_CONSTANTS_BASELINE}'
headers='${headers_text}'
symbols='${PROJECT_SOURCE_DIR}/debian/lib${name}${PROJECT_VERSION_MAJOR}.symbols'
version='${PROJECT_VERSION}'
")
  endif()

  # What the tests of tests/install need to know of each public library.
  set_property(GLOBAL APPEND PROPERTY GWCORE_PUBLIC_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY GWCORE_${name}_VERSION_NODE ${ARG_VERSION_NODE})
  set_property(GLOBAL PROPERTY GWCORE_${name}_ABI_BASELINE "${ARG_ABI_BASELINE}")
  set_property(GLOBAL PROPERTY GWCORE_${name}_CONSTANTS_BASELINE "${ARG_CONSTANTS_BASELINE}")
  set_property(GLOBAL PROPERTY GWCORE_${name}_HEADERS "${headers}")
endfunction()

function(gwcore_add_internal_library name)
  add_library(gwcore_${name} STATIC ${ARGN})
  target_include_directories(gwcore_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/lib/internal)
  gwcore_target_flags(gwcore_${name})
  gwcore_fuzz_instrument(gwcore_${name})
endfunction()
