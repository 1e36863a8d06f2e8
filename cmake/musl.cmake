# A static vorn against musl, with Debian's musl-dev and the system's g++,
# for this machine's architecture:
#   apt-get install musl-tools
#   cmake -B build-musl --toolchain cmake/musl.cmake && cmake --build build-musl -j
# or for another (ARCH is the name of a cmake/ARCH.cmake), with its cross
# compiler and that architecture's musl-dev, through multiarch:
#   dpkg --add-architecture ARCH && apt-get update
#   apt-get install g++-TRIPLE musl-dev:ARCH
#   cmake -B build-ARCH-musl --toolchain cmake/ARCH.cmake -DVORN_MUSL=ON
# musl's headers and start files, and libstdc++'s headers alone: the tool
# uses no part of the C++ runtime (no exceptions, RTTI or allocation;
# <span> and <charconv> are headers), so none of it is linked.  The binary
# is position-independent and static (static-pie), needing no file at all.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT VORN_TRIPLE)
  set(CMAKE_C_COMPILER gcc)
  set(CMAKE_CXX_COMPILER g++)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VORN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The try-compiles of CMake's checks read this file again: as musl builds.
set(VORN_MUSL ON)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_MUSL)

# Where Debian's musl-dev for the target keeps musl: its own triple
# (i386-linux-musl for i686-linux-gnu, mips64el-linux-musl for
# mips64el-linux-gnuabi64), read from the package's files.
execute_process(COMMAND dpkg -L musl-dev:${VORN_DEB_ARCH} OUTPUT_VARIABLE musl_files
                ERROR_QUIET)
string(REGEX MATCH "/usr/lib/[^/\n]+-linux-musl[^/\n]*/rcrt1\\.o" musl_start "${musl_files}")
if(NOT musl_start)
  message(FATAL_ERROR "no musl for ${VORN_DEB_ARCH}: apt-get install musl-dev:${VORN_DEB_ARCH}")
endif()
get_filename_component(musl_lib ${musl_start} DIRECTORY)
get_filename_component(musl_triple ${musl_lib} NAME)
set(musl_include /usr/include/${musl_triple})

# The compiler's own headers and libgcc, and libstdc++'s headers, as the
# compiler itself lists them, before musl's: libstdc++'s headers include
# the C library's after their own, and its configuration asks
# __GLIBC_PREREQ, which musl does not define.
foreach(file include libgcc.a crtbeginS.o crtendS.o)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                  OUTPUT_VARIABLE gcc_${file} OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v - INPUT_FILE /dev/null
                OUTPUT_QUIET ERROR_VARIABLE search)
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[^\n]*" cxx_dirs "${search}")
set(includes "-nostdinc")
foreach(dir ${cxx_dirs})
  string(STRIP "${dir}" dir)
  string(APPEND includes " -isystem ${dir}")
endforeach()
set(c_includes "-nostdinc -isystem ${gcc_include} -isystem ${musl_include}")
set(CMAKE_CXX_FLAGS_INIT "${includes} -isystem ${gcc_include} -isystem ${musl_include} '-D__GLIBC_PREREQ(a,b)=0'")
set(CMAKE_C_FLAGS_INIT "${c_includes}")
# musl's start files around the objects, its C library and libgcc after,
# each for the other (ARM's libgcc raises SIGFPE with musl's raise).  The
# linker is told what a static PIE is itself, as some targets' compiler
# drivers (ARM's) turn -static-pie into a PIE with a loader.  No RELRO:
# musl's static start-up makes nothing read-only after relocating (strace
# shows no mprotect), so the segment would only pad the file to the next
# 64 KB page boundary where pages may be that large (arm64, ppc64el).
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib -static-pie -Wl,-static,-pie,--no-dynamic-linker,-z,text,-z,norelro ${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${gcc_crtbeginS.o} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -L${musl_lib} -Wl,--start-group -lc ${gcc_libgcc.a} -Wl,--end-group ${gcc_crtendS.o} ${musl_lib}/crtn.o")
endforeach()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
