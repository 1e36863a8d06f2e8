# Cross-build for Debian's arm64 with g++-aarch64-linux-gnu:
#   cmake -B build-arm64 --toolchain cmake/arm64.cmake
set(VORN_TRIPLE aarch64-linux-gnu)
set(VORN_QEMU_CPU aarch64)
set(VORN_DEB_ARCH arm64) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
