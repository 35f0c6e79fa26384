# Little-endian 32-bit MIPS boards, with g++-mipsel-linux-gnu; for the
# cross-mipsel preset.
set(QUORVEND_CROSS_TRIPLET mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
