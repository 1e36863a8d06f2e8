// The names that the wrapped calls link as, for the builds that wrap
// them at link time (the fault build and the relay's simulation).  The C
// library's headers rename fstat, fstatat, fcntl and ppoll where offsets
// or time are widened: a 32-bit target with 64-bit offsets and time
// calls __fstat64_time64, one with 64-bit offsets alone fstat64, and so
// on; and read, poll and ppoll where the source is fortified.  Those
// builds pass --wrap for every name, so that a wrapper under the wrong
// name cannot link.
#ifndef VORN_TESTLIB_CALL_SYMBOLS_HPP
#define VORN_TESTLIB_CALL_SYMBOLS_HPP

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

// glibc 2.41 and later say that time is 64-bit on every target, and
// that the calls are renamed for it, apart; earlier ones say the first
// only where the names change, on a 32-bit target.
#if defined(__USE_TIME64_REDIRECTS) ||                                         \
        (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define VORN_TIME64_NAMES 1
#endif

#if !defined(__USE_FILE_OFFSET64)
#define VORN_FSTAT fstat
#define VORN_FSTATAT fstatat
#define VORN_FCNTL fcntl
#elif defined(VORN_TIME64_NAMES)
#define VORN_FSTAT __fstat64_time64
#define VORN_FSTATAT __fstatat64_time64
#define VORN_FCNTL __fcntl_time64
#else
#define VORN_FSTAT fstat64
#define VORN_FSTATAT fstatat64
#define VORN_FCNTL fcntl64
#endif
#if defined(VORN_TIME64_NAMES)
#define VORN_PPOLL __ppoll64
#else
#define VORN_PPOLL ppoll
#endif
// With _FORTIFY_SOURCE, clang calls the checking forms (gcc proves the
// relay's sizes at compile time and calls the plain ones).  ppoll's has
// a 64-bit-time name of its own from glibc 2.41 on; earlier ones call
// __ppoll_chk whatever the time.
#if defined(__USE_TIME64_REDIRECTS)
#define VORN_PPOLL_CHK __ppoll64_chk
#else
#define VORN_PPOLL_CHK __ppoll_chk
#endif

#define VORN_PASTE(a, b) a##b
#define VORN_NAMED(prefix, name) VORN_PASTE(prefix, name)
// The wrappers, and the C library's own functions behind them.
#define VORN_WRAP_FSTAT VORN_NAMED(__wrap_, VORN_FSTAT)
#define VORN_REAL_FSTAT VORN_NAMED(__real_, VORN_FSTAT)
#define VORN_WRAP_FSTATAT VORN_NAMED(__wrap_, VORN_FSTATAT)
#define VORN_REAL_FSTATAT VORN_NAMED(__real_, VORN_FSTATAT)
#define VORN_WRAP_FCNTL VORN_NAMED(__wrap_, VORN_FCNTL)
#define VORN_REAL_FCNTL VORN_NAMED(__real_, VORN_FCNTL)
#define VORN_WRAP_PPOLL VORN_NAMED(__wrap_, VORN_PPOLL)
#define VORN_REAL_PPOLL VORN_NAMED(__real_, VORN_PPOLL)
#define VORN_WRAP_PPOLL_CHK VORN_NAMED(__wrap_, VORN_PPOLL_CHK)
#define VORN_REAL_PPOLL_CHK VORN_NAMED(__real_, VORN_PPOLL_CHK)

#endif
