# Cross-build for Debian's ppc64el with g++-powerpc64le-linux-gnu:
#   cmake -B build-ppc64el --toolchain cmake/ppc64el.cmake
set(VORN_TRIPLE powerpc64le-linux-gnu)
set(VORN_QEMU_CPU ppc64le)
set(VORN_DEB_ARCH ppc64el) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
