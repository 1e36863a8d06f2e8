# Cross-build for Debian's s390x with g++-s390x-linux-gnu:
#   cmake -B build-s390x --toolchain cmake/s390x.cmake
set(VORN_TRIPLE s390x-linux-gnu)
set(VORN_QEMU_CPU s390x)
set(VORN_DEB_ARCH s390x) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
