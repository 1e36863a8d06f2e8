# Cross-build for Debian's loong64 with g++-loongarch64-linux-gnu (Debian
# 14 and unstable have it, not Debian 12 or 13):
#   cmake -B build-loong64 --toolchain cmake/loong64.cmake
set(VORN_TRIPLE loongarch64-linux-gnu)
set(VORN_QEMU_CPU loongarch64)
set(VORN_DEB_ARCH loong64) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
