# Read by cpack for each generator. Without dpkg-shlibdeps CPack silently
# leaves Depends out, which makes a package that installs but cannot start.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(TOLMERAN_SHLIBDEPS dpkg-shlibdeps)
  if(NOT TOLMERAN_SHLIBDEPS)
    message(FATAL_ERROR
            "dpkg-shlibdeps is needed to compute Depends: install dpkg-dev")
  endif()
endif()

# CPack stamps every archive member and gzip header with SOURCE_DATE_EPOCH
# when it is set, which makes the .deb reproducible. Unless the caller chose a
# time, take the last commit's; a tree without git (a source tarball) takes
# its newest changelog entry's, as Debian's own tools do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  if(EXISTS ${CPACK_TOLMERAN_SOURCE_DIR}/.git)
    execute_process(COMMAND git -C ${CPACK_TOLMERAN_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE TOLMERAN_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_TOLMERAN_CHANGELOG} -S Timestamp
                    OUTPUT_VARIABLE TOLMERAN_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${TOLMERAN_EPOCH})
endif()
