# Cross-build for Debian's mipsel with g++-mipsel-linux-gnu:
#   cmake -B build-mipsel --toolchain cmake/mipsel.cmake
set(VORN_TRIPLE mipsel-linux-gnu)
set(VORN_QEMU_CPU mipsel)
set(VORN_DEB_ARCH mipsel) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
