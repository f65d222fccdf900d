# A Debian package of the install, with its dependencies found by
# dpkg-shlibdeps: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mibbet)
set(CPACK_PACKAGE_VENDOR "The Mibbet developers")
set(CPACK_PACKAGE_CONTACT "The Mibbet developers <mibbet-devel@users.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "infrared remote control for a serial infrared port")
set(CPACK_PACKAGE_DESCRIPTION
    "Mibbet sends one of sixteen fixed infrared commands through a serial\n\
infrared port: a small Qt panel with six named command buttons and any\n\
code from 0 to 15, the command-line sender mibbet-send for scripts, the\n\
listener mibbet-listen to check a setup, and mibbet-serve, a web remote\n\
that phones can use.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt reads the SVG icon through its SVG plugin, and serves the panel over
# VNC through its platform plugin; no library links either.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
