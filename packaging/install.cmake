# Everything a user needs beside the binary, at the places desktops, man and
# administrators look: `cmake --install` gives it to any distribution, and the
# Debian package holds the same files. Included from the root CMakeLists
# after GNUInstallDirs.

set(TOLMERAN_APP_ID org.tolmeran.Tolmeran)

set(_inst_src ${CMAKE_CURRENT_LIST_DIR})
set(_inst_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(FILES ${_inst_src}/${TOLMERAN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_inst_src}/${TOLMERAN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(DIRECTORY ${_inst_src}/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons)

# Not active where they land: an administrator copies them into place (see
# the manual's PERMISSIONS section).
install(FILES ${_inst_src}/examples/50-tolmeran.rules ${_inst_src}/examples/tolmeran.sudoers
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The manual goes compressed, as Debian wants it and man reads it anywhere;
# -n keeps the name and time stamp out so the result is reproducible.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_inst_man ${PROJECT_SOURCE_DIR}/man/tolmeran.1)
add_custom_command(
  OUTPUT ${_inst_out}/tolmeran.1.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${_inst_man} > ${_inst_out}/tolmeran.1.gz
  DEPENDS ${_inst_man}
  VERBATIM)
add_custom_target(tolmeran_manual ALL DEPENDS ${_inst_out}/tolmeran.1.gz)
install(FILES ${_inst_out}/tolmeran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
