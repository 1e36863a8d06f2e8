# Cross-build for Debian's armhf with g++-arm-linux-gnueabihf:
#   cmake -B build-armhf --toolchain cmake/armhf.cmake
# Debian's armhf is ARMv7-A with VFPv3-D16 and the hard-float ABI: an
# ARMv6 board (the first Raspberry Pi, the Zero) needs armel.
set(VORN_TRIPLE arm-linux-gnueabihf)
set(VORN_QEMU_CPU arm)
set(VORN_DEB_ARCH armhf) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
