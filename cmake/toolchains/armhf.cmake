# Cross build for armhf Linux with Debian's cross compiler and the arm-linux-gnueabihf
# multiarch libraries (Qt 6 included). Qt's build tools (moc, rcc, lrelease)
# come from the host. ctest runs the test programs under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Debian multiarch: the target's libraries and CMake packages live under
# /usr/lib/<triple>, found through CMAKE_LIBRARY_ARCHITECTURE.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# No -L: the host's multiarch loader is found as it is, and the cross
# sysroot's older one hangs Qt at its first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
