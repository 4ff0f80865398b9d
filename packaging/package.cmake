# `make package`: a Debian package of the programs, the desktop entry and the
# icons, quillfen-desktop_<version>_amd64.deb, built by CPack from the same
# install rules as `cmake --install`. Its dependencies come from the binaries
# (dpkg-shlibdeps); the copyright file and a compressed changelog are added
# here, as Debian's policy asks of every package.
set(QUILLFEN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillfen-desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${QUILLFEN_DOC_DIR})
# gzip -9n: no name or time stamp inside, so the package is reproducible.
set(QUILLFEN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${QUILLFEN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc '${CMAKE_CURRENT_LIST_DIR}/changelog' > '${QUILLFEN_CHANGELOG}'"
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${QUILLFEN_CHANGELOG})
install(FILES ${QUILLFEN_CHANGELOG} DESTINATION ${QUILLFEN_DOC_DIR})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillfen-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillfen)
set(CPACK_PACKAGE_CONTACT "Quillfen <desktop@quillfen.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Forward webhooks from Quillfen straight to your localhost")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillfen Desktop keeps one outbound connection to the Quillfen webhook relay,\n"
    "replays each webhook against a server on this machine and sends the local\n"
    "answer back. A window shows the deliveries live, and quillfen-daemon runs the\n"
    "same tunnel from a terminal.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Only the product's own files (the default component), not the test tools.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
# Install with DESTDIR, so that the desktop entry names /usr/bin/quillfen-desktop.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillfen.io")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time (daemon/net/curl_library.cpp), so the
# dependency scan does not see it; libcurl4 is the package of libcurl.so.4
# (libcurl4-openssl-dev), and 7.85 the first with the options the client sets.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
