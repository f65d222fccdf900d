# Cross build for 32-bit ARM Linux (hard float), tested under qemu-arm.
set(MIBBET_CROSS_TRIPLE arm-linux-gnueabihf)
set(MIBBET_CROSS_PROCESSOR arm)
set(MIBBET_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
