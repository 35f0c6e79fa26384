# A cross build with one of Debian's cross compilers
# (apt-get install g++-TRIPLET), for the toolchain files beside this one:
# they set QUORVEND_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then include
# it. The target's C library lives in /usr/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${QUORVEND_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEND_CROSS_TRIPLET})
# Programs run on the build machine; libraries, headers and packages must be
# the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
