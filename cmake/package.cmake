# The Debian package (make deb), made by CPack's DEB generator from the install rules: every
# program and manual page that `make install` installs goes in, together with the node's
# service units, their settings file, the scripts they run, and the documentation.
#
# CPack rather than a debian/ folder for dpkg-buildpackage: the package is made from the very
# install rules `make install` uses, so a program that gets an install rule (the toolbox's too)
# is in the package with no second list to keep, and the build stays one CMake build in its own
# folder, without debhelper and without building and running the whole test suite again.
#
# Included only when TARKEL_PACKAGE is on (make deb configures build-deb so); then the prefix is
# /usr. Files that must sit at fixed places on a Debian system (/etc/default, /lib/systemd) have
# absolute destinations. cmake/package-finish.cmake strips the programs further and compresses
# the manual pages and the documentation in the staging tree, as a Debian package has them.
set(TARKEL_VERSION 4.00)
set(TARKEL_MAINTAINER "Tarkel maintainers <maintainers@users.noreply.c-seed-55e03c77.example>"
    CACHE STRING "The package's maintainer, as name <address>")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(tarkel_units
  packaging/systemd/tarkel-toss@.service packaging/systemd/tarkel-toss@.timer
  packaging/systemd/tarkel-maint@.service packaging/systemd/tarkel-maint@.timer)
install(FILES ${tarkel_units} DESTINATION /lib/systemd/system)
install(FILES packaging/default DESTINATION /etc/default RENAME tarkel)
install(PROGRAMS packaging/tarkel-toss packaging/tarkel-maint DESTINATION libexec/tarkel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarkel)
set(CPACK_PACKAGE_VERSION ${TARKEL_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARKEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARKEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tarkel_<version>_<arch>.deb
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "arc, zip, unzip")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FidoNet echomail processor (tosser and scanner)")
set(CPACK_PACKAGE_DESCRIPTION
"Tarkel tosses the echomail and netmail that a FidoNet-technology mailer
such as binkd received, packets and ARCmail, into a message base of numbered
*.MSG files, one directory per conference, and sends new messages on to the
linked nodes as packets, netmail or ARCmail bundles.

The package holds tarkel, its archivers pkxarc and pkarc (on top of arc, zip
and unzip), the toolbox programs, and systemd units that run a node as a user
of the operator's choosing: tarkel-toss@USER.timer and tarkel-maint@USER.timer,
installed but not enabled (see /etc/default/tarkel).")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)

# The changelog of this native package, and what the finishing script needs to know.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog
        DESTINATION share/doc/tarkel)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package-finish.cmake)

include(CPack)
