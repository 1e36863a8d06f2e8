# Cross-build for Debian's armel with g++-arm-linux-gnueabi:
#   cmake -B build-armel --toolchain cmake/armel.cmake
# Debian's armel is ARMv5TE and up with the soft-float ABI: it runs on
# the ARMv6 and older boards that armhf leaves out.
set(VORN_TRIPLE arm-linux-gnueabi)
set(VORN_QEMU_CPU arm)
set(VORN_DEB_ARCH armel) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
