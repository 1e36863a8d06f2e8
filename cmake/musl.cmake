# A static vorn against musl, for this machine's architecture, with
# Debian's musl-dev (apt-get install musl-tools) and the system's g++:
#   cmake -B build-musl --toolchain cmake/musl.cmake && cmake --build build-musl -j
# musl's headers and start files, and libstdc++'s headers alone: the tool
# uses no part of the C++ runtime (no exceptions, RTTI or allocation;
# <span> and <charconv> are headers), so none of it is linked.  The binary
# is position-independent and static (static-pie), needing no file at all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
execute_process(COMMAND g++ -dumpmachine OUTPUT_VARIABLE gnu_triple
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND g++ -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_dir ${libgcc} DIRECTORY)
# x86_64-linux-gnu is x86_64-linux-musl, arm-linux-gnueabihf is
# arm-linux-musleabihf.
string(REPLACE "-linux-gnu" "-linux-musl" VORN_MUSL_TRIPLE ${gnu_triple})
set(musl_include /usr/include/${VORN_MUSL_TRIPLE})
set(musl_lib /usr/lib/${VORN_MUSL_TRIPLE})
if(NOT EXISTS ${musl_lib}/rcrt1.o)
  message(FATAL_ERROR "no musl for ${VORN_MUSL_TRIPLE} in ${musl_lib}: apt-get install musl-tools")
endif()
# libstdc++'s headers first, as they include the C library's after their
# own; its configuration asks __GLIBC_PREREQ, which musl does not define.
set(includes "-nostdinc -isystem /usr/include/c++/${gcc_version}")
string(APPEND includes " -isystem /usr/include/${gnu_triple}/c++/${gcc_version}")
string(APPEND includes " -isystem ${gcc_dir}/include -isystem ${musl_include}")
set(CMAKE_CXX_FLAGS_INIT "${includes} '-D__GLIBC_PREREQ(a,b)=0'")
set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem ${gcc_dir}/include -isystem ${musl_include}")
# musl's start files around the objects, its C library and libgcc after.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib -static-pie ${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${gcc_dir}/crtbeginS.o <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -L${musl_lib} -lc ${libgcc} ${gcc_dir}/crtendS.o ${musl_lib}/crtn.o")
endforeach()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# What the C library is, for the build to say so.
set(VORN_LIBC musl)
