# Cross build for 64-bit ARM Linux, tested under qemu-aarch64.
set(MIBBET_CROSS_TRIPLE aarch64-linux-gnu)
set(MIBBET_CROSS_PROCESSOR aarch64)
set(MIBBET_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
