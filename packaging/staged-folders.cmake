# Run by cpack once the files are staged, before it packs them. The install
# step makes folders with mkdir, which the umask trims: under umask 077 the
# package would carry 0700 folders, unreadable for users once installed.
file(GLOB_RECURSE _staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(_folders)
foreach(path IN LISTS _staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    list(APPEND _folders "${path}")
  endif()
endforeach()
if(_folders)
  file(CHMOD ${_folders} DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
endif()
