# What the cross builds for Debian's architectures share; each ARCH.cmake
# beside this sets the target and includes it.  Debian's cross compilers (g++-TRIPLE) put the target's headers
# and libraries under /usr/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VORN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_TRIPLE}-g++)

# Libraries and headers of the target only; the build's own tools are
# the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the target's test programs under qemu-user, and what they
# start, vorn itself among them, goes through binfmt_misc to the same
# emulator (tests/cross.sh registers it).  The prefix, passed down in the
# environment, is where each finds the target's loader and libraries:
# the cross compiler's own, which match each other.  A target that the
# host runs natively (i386 on amd64) has no emulator.
# Debian 12 and 13 name the emulator qemu-CPU-static (qemu-user-static);
# later releases, whose qemu-user is static itself, qemu-CPU.  Only the
# tests run target programs: the tool alone builds without an emulator.
if(VORN_QEMU_CPU AND BUILD_TESTING)
  find_program(VORN_QEMU NAMES qemu-${VORN_QEMU_CPU}-static qemu-${VORN_QEMU_CPU}
               REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env QEMU_LD_PREFIX=/usr/${VORN_TRIPLE} ${VORN_QEMU})
endif()

# -DVORN_MUSL=ON: static against that architecture's musl instead.
if(VORN_MUSL)
  include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
endif()
