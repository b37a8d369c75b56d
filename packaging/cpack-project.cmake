# Read by cpack for each generator. Without dpkg-shlibdeps CPack silently
# leaves Depends out, which makes a package that installs but cannot start.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(TOLMERAN_SHLIBDEPS dpkg-shlibdeps)
  if(NOT TOLMERAN_SHLIBDEPS)
    message(FATAL_ERROR
            "dpkg-shlibdeps is needed to compute Depends: install dpkg-dev")
  endif()
endif()
