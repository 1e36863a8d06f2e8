# Cross-build for Debian's mips64el with g++-mips64el-linux-gnuabi64:
#   cmake -B build-mips64el --toolchain cmake/mips64el.cmake
set(VORN_TRIPLE mips64el-linux-gnuabi64)
set(VORN_QEMU_CPU mips64el)
set(VORN_DEB_ARCH mips64el) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
