# 32-bit ARM boards with a floating-point unit (Debian's armhf: ARMv7,
# hard-float calling convention), with g++-arm-linux-gnueabihf; for the
# cross-armhf presets.
set(QUORVEND_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
