# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# The CMake package "gwcore": find_package(gwcore 0.1 CONFIG) gives
# gwcore::gwcore (the shared library), gwcore::gwcore_static (the archive)
# and the header-only C++ layer gwcore::cxx (gwcore::cxx_static on the
# archive). The libraries, headers and pkg-config files are installed where
# they are defined (gwcore_add_library in cmake/GwLibrary.cmake).
#
# Headers keep the directory prefix they have in the tree: <gwcore/ippool.h>,
# <velacore/utils.h>, all under <prefix>/include, so a program includes them
# the same way against the tree and an installation.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The config file finds talloc through pkg-config, as the build does, before
# it loads the targets that name PkgConfig::TALLOC. The version rule is that
# of the soname: a release with the same major version serves a program
# built against an older one.
set(GW_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/gwcore)
install(EXPORT gwcoreTargets
  NAMESPACE gwcore::
  DESTINATION ${GW_CMAKE_DESTINATION}
)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gwcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/gwcoreConfig.cmake
  INSTALL_DESTINATION ${GW_CMAKE_DESTINATION}
)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gwcoreConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/gwcoreConfig.cmake
  ${PROJECT_BINARY_DIR}/gwcoreConfigVersion.cmake
  DESTINATION ${GW_CMAKE_DESTINATION}
)
