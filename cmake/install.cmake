# Installation as a library: the static libraries, the public headers and a
# pkg-config file "gwcore".
#
# Every header goes under <prefix>/include/gwcore/, keeping its own relative
# path, so one -I gives both <in46_addr.h> and <velacore/utils.h>, and the
# short names of the gateway's headers cannot clash with other packages in
# <prefix>/include.
include(GNUInstallDirs)

set(GW_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/gwcore)

install(TARGETS gwpool gwaddr gwdebug tessel velacore
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
)

install(FILES
  ${PROJECT_SOURCE_DIR}/lib/in46_addr.h
  ${PROJECT_SOURCE_DIR}/lib/ippool.h
  ${PROJECT_SOURCE_DIR}/lib/lookup.h
  ${PROJECT_SOURCE_DIR}/lib/debug.h
  DESTINATION ${GW_INSTALL_INCLUDEDIR}
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velacore/include/velacore
  DESTINATION ${GW_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tessel/include/tessel
  DESTINATION ${GW_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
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
  set(GW_PC_INCLUDEDIR \"${GW_INSTALL_INCLUDEDIR}\")
  set(GW_PC_VERSION \"${PROJECT_VERSION}\")
  set(GW_PC_FILE \"\$ENV{DESTDIR}\${GW_PC_PREFIX}/${GW_PC_DESTINATION}/gwcore.pc\")
  message(STATUS \"Installing: \${GW_PC_FILE}\")
  configure_file(\"${GW_PC_TEMPLATE}\" \"\${GW_PC_FILE}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${GW_PC_FILE}\")
")
