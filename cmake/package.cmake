# Installation and the Debian package. Only the program and its README are
# installed; libraries, tests, benchmarks and fuzz targets have no install rules.
include(GNUInstallDirs)

# The version lives in one place, the constant the program reports.
set(zelko_version_header ${PROJECT_SOURCE_DIR}/src/base/version.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zelko_version_header})
file(STRINGS ${zelko_version_header} zelko_version_line REGEX "kVersion *= *\"")
if(NOT zelko_version_line MATCHES "kVersion *= *\"([0-9]+\\.[0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "no kVersion \"X.Y.Z\" in ${zelko_version_header}")
endif()
set(ZELKO_VERSION ${CMAKE_MATCH_1})

install(TARGETS zelko-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelko-call)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelko-call)
set(CPACK_PACKAGE_VERSION ${ZELKO_VERSION})
set(CPACK_PACKAGE_CONTACT "zelko-call developers <zelko-call@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless console client that checks voice calls through a chat server")
set(CPACK_PACKAGE_DESCRIPTION "zelko-call signs in to a chat server, joins a voice channel, opens a\n\
WebRTC peer connection to every other member and runs a real-time audio\n\
pipeline for a number of seconds. It then prints a summary of every link and\n\
a verdict line, and its exit status says whether the call really worked.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zelko-call_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
