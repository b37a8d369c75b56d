# The Debian package: Debian's own doc files and CPack. Included from the root
# CMakeLists after packaging/install.cmake, whose files the package holds.

set(TOLMERAN_MAINTAINER "Quenlivo <quenlivo@tolmeran.invalid>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/debian)

# Debian's policy: the copyright file sits beside the changelog in the
# package's doc folder and carries the licence text itself. Both, and
# lintian's overrides, are the package's, not the program's:
# debian-docs.cmake adds them to the package only, so a plain install has
# none of them.
set(TOLMERAN_VERSION ${PROJECT_VERSION})
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TOLMERAN_LICENSE_TEXT)
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)

# Compressed as dpkg and lintian expect; -n keeps the name and time stamp
# out so the archive is reproducible. A version without a Debian revision
# makes the package native, whose changelog is changelog.gz
# (changelog.Debian.gz is for non-native ones).
add_custom_command(
  OUTPUT ${_pkg_out}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${_pkg_src}/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${_pkg_src}/changelog
  VERBATIM)
add_custom_target(tolmeran_debian_docs ALL DEPENDS ${_pkg_out}/changelog.gz)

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
# Run in this order once the files are staged: Debian's docs join them,
# then every folder gets the same modes.
set(CPACK_PRE_BUILD_SCRIPTS ${_pkg_src}/debian-docs.cmake ${_pkg_src}/staged-folders.cmake)
# file|folder under the prefix; the override file must bear the package's name.
configure_file(${_pkg_src}/lintian-overrides ${_pkg_out}/overrides/tolmeran COPYONLY)
set(CPACK_TOLMERAN_DEBIAN_FILES
    "${_pkg_out}/copyright|${CMAKE_INSTALL_DOCDIR}"
    "${_pkg_out}/changelog.gz|${CMAKE_INSTALL_DOCDIR}"
    "${_pkg_out}/overrides/tolmeran|${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides")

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
# The Wayland maximize refusal uses Qt's private API, which holds only for
# the exact Qt release built against: Qt's symbols files make
# dpkg-shlibdeps add qt6-base-abi (= that release) by themselves.
# What the buttons run, Qt's Wayland plugin and Qt's own translations; the
# window opens on X without any of them. nginx itself is only suggested: its
# package starts a web server at install, which installing a control panel
# should not do.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, sudo, psmisc, qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_src}/cpack-project.cmake)
# Where cpack-project.cmake finds the time that stamps the archives.
set(CPACK_TOLMERAN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TOLMERAN_CHANGELOG ${_pkg_src}/changelog)
# CPack puts the summary first and this text after it as the long description.
set(CPACK_PACKAGE_DESCRIPTION
"TOLMERAN is a small desktop window that drives the nginx service through
systemd. Start, Stop, ReOpen and Reload run systemctl start, stop, restart
and reload nginx. Quit runs systemctl quit nginx: systemd's systemctl knows
no quit verb, so Quit always shows that failure, exit status 1. KILL runs
sudo killall -KILL nginx, which kills nginx's processes behind systemd's
back.
.
A label names the last action. The output area shows a confirmation, or
how the command ended, such as exit status 1; only Reload shows the
command's own error output.
.
Managing the service needs permission: systemctl asks polkit, KILL asks
sudo. Example rules that let the members of a group use every button are
in /usr/share/doc/tolmeran/examples/.")

# Only the sources go into a source package.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
