# 32-bit ARM boards down to ARMv5 and the first Raspberry Pi (Debian's armel:
# soft-float calling convention), with g++-arm-linux-gnueabi; for the
# cross-armel preset.
set(QUORVEND_CROSS_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
