# Read by cpack. The unit, the man page and the conffile name the paths that
# were configured, so a package is only right when configured for /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUILLMERE_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one has ${CPACK_QUILLMERE_CONFIGURED_PREFIX}).")
endif()
