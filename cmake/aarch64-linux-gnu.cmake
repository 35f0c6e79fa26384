# arm64 boards, with g++-aarch64-linux-gnu; for the cross-aarch64 presets.
set(QUORVEND_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
