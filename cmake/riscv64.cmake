# Cross-build for Debian's riscv64 with g++-riscv64-linux-gnu:
#   cmake -B build-riscv64 --toolchain cmake/riscv64.cmake
set(VORN_TRIPLE riscv64-linux-gnu)
set(VORN_QEMU_CPU riscv64)
set(VORN_DEB_ARCH riscv64) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
