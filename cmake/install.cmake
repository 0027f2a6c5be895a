# Install rules and the Debian package.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cmake --install build            # or: cd build && cpack -G DEB
#
# With the prefix /usr, the configuration goes to /etc/quillmere and the unit
# to systemd's own unit directory, as pkg-config's systemd.pc names it
# (/usr/lib/systemd/system on Debian 12 and 13: Debian 13 has merged /usr,
# and lintian rejects a unit under /lib there); with another prefix, both
# stay below it (systemd also reads /usr/local/lib/systemd/system).

include(GNUInstallDirs)

set(QUILLMERE_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quillmere")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  endif()
  if(NOT systemd_unit_dir)
    set(systemd_unit_dir "/usr/lib/systemd/system")
  endif()
  set(default_unit_dir "${systemd_unit_dir}")
else()
  set(default_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(QUILLMERE_SYSTEMD_UNIT_DIR "${default_unit_dir}" CACHE PATH "Where quillmere.service is installed")

set(dist "${CMAKE_CURRENT_SOURCE_DIR}/dist")
set(generated "${CMAKE_CURRENT_BINARY_DIR}/dist")

configure_file("${dist}/quillmere.service.in" "${generated}/quillmere.service" @ONLY)
# The man page carries the date of the newest changelog entry, so that it
# changes with each release and never with the day of the build.
file(STRINGS "${dist}/debian/changelog" release_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT release_trailer MATCHES ", ([0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "dist/debian/changelog: no date in its newest entry's trailer line")
endif()
set(QUILLMERE_RELEASE_DATE "${CMAKE_MATCH_1}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dist}/debian/changelog")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/doc/quillmere.8.in" "${generated}/quillmere.8" @ONLY)

# Man pages and changelogs go out compressed, without a time stamp in the
# gzip header, so that two builds of the same source give the same package.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(pair IN ITEMS "${generated}/quillmere.8|quillmere.8.gz"
                      "${dist}/debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT "${generated}/${name}"
    COMMAND "${GZIP_PROGRAM}" -9 -n -c "${source}" > "${generated}/${name}"
    DEPENDS "${source}"
    VERBATIM)
  list(APPEND compressed "${generated}/${name}")
endforeach()
add_custom_target(quillmere_dist ALL DEPENDS ${compressed})

install(TARGETS quillmere RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${generated}/quillmere.service" DESTINATION "${QUILLMERE_SYSTEMD_UNIT_DIR}")
install(FILES "${dist}/quillmere.config" DESTINATION "${QUILLMERE_CONFIG_DIR}")
install(FILES "${generated}/quillmere.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${dist}/debian/copyright" "${generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${dist}/smb.conf.example" "${dist}/smbd-log-rate.conf" "${dist}/quillmere-baremetal.conf" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
# The companion Nextcloud app, for the admin to copy into Nextcloud's apps
# (README, "Keeping shares across renames").
install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/nextcloud-app/quillmere"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/quillmere/nextcloud-app")

# The Debian package.
set(CPACK_PACKAGE_NAME quillmere)
# The newest entry of dist/debian/changelog: each release adds one, so that
# an upgrade installs it.
set(CPACK_PACKAGE_VERSION "${QUILLMERE_VERSION}")
set(CPACK_PACKAGE_VENDOR "The quillmere developers")
set(CPACK_PACKAGE_CONTACT "The quillmere developers <quillmere@quillmere.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Nextcloud scans of the files that change over SMB")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${dist}/debian/description")
# MIT; dist/debian/copyright names it as Debian does (Expat).
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libc and libstdc++ as dpkg-shlibdeps finds them; systemd for journalctl.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
# Useful only with Samba, which need not be on this host to install it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "samba, samba-vfs-modules")
# occ may run in a container, or on the host itself: a bare-metal Nextcloud
# host must not get a container engine pulled in.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io | podman")
configure_file("${dist}/debian/conffiles.in" "${generated}/debian/conffiles" @ONLY)
foreach(script IN ITEMS postinst prerm postrm)
  file(COPY "${dist}/debian/${script}" DESTINATION "${generated}/debian"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${generated}/debian/conffiles;${generated}/debian/postinst;${generated}/debian/prerm;${generated}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_QUILLMERE_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_SOURCE_DIR}/cmake/package-config.cmake")
include(CPack)
