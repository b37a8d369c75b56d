# Desktop integration, manual, Debian docs and the CPack .deb.
# Included from the root CMakeLists after GNUInstallDirs and the binary's
# install rule.

set(TOLMERAN_APP_ID org.tolmeran.Tolmeran)
set(TOLMERAN_MAINTAINER "Quenlivo <quenlivo@tolmeran.invalid>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_pkg_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})

install(FILES ${_pkg_src}/${TOLMERAN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_pkg_src}/${TOLMERAN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

# Debian's policy: the copyright file sits beside the changelog in the
# package's doc folder and carries the licence text itself.
set(TOLMERAN_VERSION ${PROJECT_VERSION})
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TOLMERAN_LICENSE_TEXT)
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)
install(FILES ${_pkg_out}/copyright DESTINATION ${_pkg_docdir})

# Man page and changelog go compressed, as dpkg and lintian expect; -n keeps
# the name and time stamp out so the archive is reproducible. A version
# without a Debian revision makes the package native, whose changelog is
# changelog.gz (changelog.Debian.gz is for non-native ones).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_pkg_gz)
foreach(pair "${PROJECT_SOURCE_DIR}/man/tolmeran.1|tolmeran.1.gz"
             "${_pkg_src}/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${_pkg_out}/${out}
    COMMAND ${GZIP_EXECUTABLE} -9nc ${in} > ${_pkg_out}/${out}
    DEPENDS ${in}
    VERBATIM)
  list(APPEND _pkg_gz ${_pkg_out}/${out})
endforeach()
add_custom_target(tolmeran_packaging_docs ALL DEPENDS ${_pkg_gz})
install(FILES ${_pkg_out}/tolmeran.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg_out}/changelog.gz DESTINATION ${_pkg_docdir})

# CPack: `cpack -G DEB` in the build folder writes
# tolmeran_<version>_<arch>.deb there.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolmeran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quenlivo)
set(CPACK_PACKAGE_CONTACT "${TOLMERAN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "control panel for the nginx web server's systemd service")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${_pkg_src}/staged-folders.cmake)

find_program(DPKG_EXECUTABLE dpkg)
if(DPKG_EXECUTABLE)
  execute_process(COMMAND ${DPKG_EXECUTABLE} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOLMERAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the buttons run, and Qt's Wayland plugin; the window opens on X
# without any of them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, sudo, psmisc, nginx, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_src}/cpack-project.cmake)
# Where cpack-project.cmake finds the time that stamps the archives.
set(CPACK_TOLMERAN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TOLMERAN_CHANGELOG ${_pkg_src}/changelog)
# CPack puts the summary first and this text after it as the long description.
set(CPACK_PACKAGE_DESCRIPTION
"TOLMERAN is a small desktop window that drives the nginx service through
systemd. Its Start, Stop, Quit, ReOpen and Reload buttons run systemctl
start, stop, quit, restart and reload nginx; KILL ends every nginx process
through sudo and killall. A label names the last action and the output area
shows a confirmation or the command's exact failure text.
.
Managing the service needs permission: systemctl asks through polkit, KILL
through sudo.")

# Only the sources go into a source package.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
