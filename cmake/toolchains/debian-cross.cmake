# Shared part of the ARM toolchain files, which set MIBBET_CROSS_TRIPLE,
# MIBBET_CROSS_PROCESSOR and MIBBET_CROSS_EMULATOR first: Debian's cross
# compiler and the multiarch libraries (Qt 6 included) of that triple,
# with Qt's build tools (moc, rcc, lrelease) from the host. ctest runs the
# test programs under the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MIBBET_CROSS_PROCESSOR})
# Debian multiarch: the target's libraries and CMake packages live under
# /usr/lib/<triple>, found through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_LIBRARY_ARCHITECTURE ${MIBBET_CROSS_TRIPLE})

# pkg-config reads the target's .pc files, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MIBBET_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_C_COMPILER ${MIBBET_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MIBBET_CROSS_TRIPLE}-g++)

# The build machine's own multiarch folder, whatever machine that is.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
    OUTPUT_VARIABLE MIBBET_BUILD_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE triple_result)
if(NOT triple_result EQUAL 0 OR MIBBET_BUILD_TRIPLE STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture could not tell the build machine's multiarch triple")
endif()
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${MIBBET_BUILD_TRIPLE}/cmake)

# No -L: the host's multiarch loader is found as it is, and the cross
# sysroot's older one hangs Qt at its first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MIBBET_CROSS_EMULATOR})
