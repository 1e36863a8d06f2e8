// The name that fstat links as, for the builds that wrap it at link time
// (the fault build and the relay's simulation).  <sys/stat.h> renames it
// where offsets or time are widened: a 32-bit target with 64-bit offsets
// and time calls __fstat64_time64, one with 64-bit offsets alone fstat64.
// Those builds pass --wrap for all three names, so that a wrapper under
// the wrong name cannot link.
#ifndef VORN_TESTS_FSTAT_SYMBOL_HPP
#define VORN_TESTS_FSTAT_SYMBOL_HPP

#include <sys/stat.h>

#if !defined(__USE_FILE_OFFSET64)
#define VORN_FSTAT fstat
#elif defined(__USE_TIME_BITS64)
#define VORN_FSTAT __fstat64_time64
#else
#define VORN_FSTAT fstat64
#endif

#define VORN_PASTE(a, b) a##b
#define VORN_NAMED(prefix, name) VORN_PASTE(prefix, name)
// The wrapper, and the C library's own function behind it.
#define VORN_WRAP_FSTAT VORN_NAMED(__wrap_, VORN_FSTAT)
#define VORN_REAL_FSTAT VORN_NAMED(__real_, VORN_FSTAT)

#endif
