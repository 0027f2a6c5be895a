# Read by cpack. The unit, the man page and the conffile name the paths that
# were configured, so a package is only right when configured for /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_QUILLMERE_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one has ${CPACK_QUILLMERE_CONFIGURED_PREFIX}).")
endif()

# cpack reads CPACK_PACKAGE_DESCRIPTION_FILE into CPACK_PACKAGE_DESCRIPTION
# escaped for XML (an apostrophe becomes &apos;), and the DEB generator takes
# that text as it is. Give it the file's own bytes instead; it puts the
# summary line in front.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(READ "${CPACK_PACKAGE_DESCRIPTION_FILE}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
endif()
