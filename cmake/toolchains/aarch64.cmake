# Cross build for aarch64 Linux with Debian's cross compiler and the aarch64-linux-gnu
# multiarch libraries (Qt 6 included). Qt's build tools (moc, rcc, lrelease)
# come from the host. ctest runs the test programs under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian multiarch: the target's libraries and CMake packages live under
# /usr/lib/<triple>, found through CMAKE_LIBRARY_ARCHITECTURE.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# No -L: the host's multiarch loader is found as it is, and the cross
# sysroot's older one hangs Qt at its first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
