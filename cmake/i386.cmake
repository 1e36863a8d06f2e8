# Cross-build for Debian's i386 with g++-i686-linux-gnu:
#   cmake -B build-i386 --toolchain cmake/i386.cmake
# An amd64 kernel runs i386 binaries itself, with no emulator: what they
# load at run time comes from libc6-i386 and lib32stdc++6, the 32-bit
# libraries that amd64 packages ship.
set(VORN_TRIPLE i686-linux-gnu)
set(VORN_DEB_ARCH i386) # the package's Architecture
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
