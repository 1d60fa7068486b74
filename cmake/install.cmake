# Installation as a library: the static libraries, the public headers and a
# pkg-config file "gwcore".
#
# Headers keep the directory prefix they have in the tree: <gwcore/ippool.h>,
# <velacore/utils.h>, <tessel/gtpie.h>, all under <prefix>/include, so a
# program includes them the same way against the tree and an installation.
include(GNUInstallDirs)

install(TARGETS gwpool gwaddr gwdebug gwstartup tessel velacore
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
)

foreach(dir lib/log lib/address lib/pool lib/startup extern/velacore extern/tessel)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h"
  )
endforeach()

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
