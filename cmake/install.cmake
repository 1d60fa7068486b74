# Installation as a library: each library static and shared (libNAME.a,
# libNAME.so.<major> with the libNAME.so development link), the public
# headers, the pkg-config file "gwcore" and the CMake package "gwcore"
# (find_package(gwcore 0.1 CONFIG), targets gwcore::pool, gwcore::pool_static,
# ...).
#
# Headers keep the directory prefix they have in the tree: <gwcore/ippool.h>,
# <velacore/utils.h>, <tessel/gtpie.h>, all under <prefix>/include, so a
# program includes them the same way against the tree and an installation.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(gw_installed GLOBAL PROPERTY GW_INSTALLED_LIBRARIES)
install(TARGETS ${gw_installed}
  EXPORT gwcoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)

foreach(dir lib/log lib/address lib/pool lib/startup lib/cxx lib/lease extern/velacore extern/tessel)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp"
  )
endforeach()

# The CMake package. The config file finds talloc through pkg-config, as the
# build does, before it loads the targets that name PkgConfig::TALLOC. The
# version rule is that of the soname: a release with the same major version
# serves a program built against an older one.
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

# The pkg-config file names the prefix it is installed under. That prefix is
# only known at install time (cmake --install --prefix overrides the one of
# the configure step), so the file is written then, straight to its place:
# writing it into the build tree first would let two installs of one build
# to different prefixes race for the same file.
set(GW_PC_TEMPLATE ${PROJECT_SOURCE_DIR}/cmake/gwcore.pc.in)
set(GW_PC_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(CODE "
  set(GW_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  get_filename_component(GW_PC_PREFIX \"\${GW_PC_PREFIX}\" ABSOLUTE)
  set(GW_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(GW_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(GW_PC_VERSION \"${PROJECT_VERSION}\")
  set(GW_PC_FILE \"\$ENV{DESTDIR}\${GW_PC_PREFIX}/${GW_PC_DESTINATION}/gwcore.pc\")
  message(STATUS \"Installing: \${GW_PC_FILE}\")
  configure_file(\"${GW_PC_TEMPLATE}\" \"\${GW_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${GW_PC_FILE}\")
")
