# Run by cpack once the files are staged, before it packs them: adds the
# files that belong to the Debian package and not to a plain install of the
# program. file(COPY), unlike file(INSTALL), ignores the DESTDIR that cpack
# leaves set from staging.
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
foreach(pair IN LISTS CPACK_TOLMERAN_DEBIAN_FILES)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 folder)
  file(COPY ${file} DESTINATION "${_root}/${folder}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
