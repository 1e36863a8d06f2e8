// The link plumbing of the simulation: the relay's calls of the kernel,
// routed here by -Wl,--wrap, go to the simulated calls (relay_sim.cpp)
// while a case runs and to the C library otherwise; stdio's stderr is a
// stream into the reports while a case runs, for a relay that reports
// through perror or fprintf (the tool writes its reports with write(2),
// and of model/mutants.py's rewrites one sound one reports through
// stdio); the sanitizers' allocator hook counts what the relay
// allocates; and a relay past its cap is stopped.
#include "relay_calls.hpp"

#include "call_symbols.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_SIM_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_SIM_HEAP_HOOKS 1
#endif
#endif
#ifdef VORN_SIM_HEAP_HOOKS
// The sanitizers' allocator hook, declared here as GCC ships no header
// for it (clang's is sanitizer/allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
        void (*malloc_hook)(const volatile void *, size_t),
        void (*free_hook)(const volatile void *));
#endif

extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
int VORN_REAL_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask);
int __real_close(int fd);
int VORN_REAL_FSTAT(int fd, struct stat *st);
int VORN_REAL_FSTATAT(int dir, const char *path, struct stat *st, int flags);
int VORN_REAL_FCNTL(int fd, int cmd, ...);
ssize_t __wrap_read(int fd, void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
int __wrap_poll(pollfd *fds, nfds_t n, int timeout);
int VORN_WRAP_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask);
int __wrap_close(int fd);
int VORN_WRAP_FSTAT(int fd, struct stat *st);
int VORN_WRAP_FSTATAT(int dir, const char *path, struct stat *st, int flags);
int VORN_WRAP_FCNTL(int fd, int cmd, ...);
ssize_t __real___read_chk(int fd, void *buf, size_t n, size_t room);
int __real___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room);
int VORN_REAL_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room);
ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t room);
int __wrap___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room);
int VORN_WRAP_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room);
}

namespace sim {

namespace {

bool active; // a case runs: the calls are the simulation's
FILE *report_stream;
FILE *real_stderr;

#ifdef VORN_SIM_HEAP_HOOKS
// Inside a simulated call, where allocation is the simulation's own.
bool simulating;

void malloc_hook(const volatile void * /*p*/, size_t /*size*/)
{
	if (active && !simulating)
		world.mallocs++;
}

void free_hook(const volatile void * /*p*/) {}
#endif

// The reports' stream: what the relay prints to stderr lands as a write
// to fd 2 would.
ssize_t report_stream_write(void * /*cookie*/, const char *p, size_t n)
{
	return report(p, n);
}

// A relay that goes past its cap, or waits for ever, is stopped where it
// stands: the jump leaves only the relay's own frames and the
// simulation's, which hold nothing to destroy.
template <typename F> auto simulated(F call)
{
	if (world.events.size() >= call_cap()) {
		world.capped = true;
		std::longjmp(world.stop, 1);
	}
#ifdef VORN_SIM_HEAP_HOOKS
	simulating = true;
	auto r = call();
	simulating = false;
	return r;
#else
	return call();
#endif
}

} // namespace

bool heap_watched()
{
#ifdef VORN_SIM_HEAP_HOOKS
	return true;
#else
	return false;
#endif
}

void begin(Choices &c)
{
	if (report_stream == nullptr) {
#ifdef VORN_SIM_HEAP_HOOKS
		__sanitizer_install_malloc_and_free_hooks(malloc_hook,
		                                          free_hook);
#endif
		report_stream = fopencookie(
		        nullptr, "w",
		        {nullptr, report_stream_write, nullptr, nullptr});
		setvbuf(report_stream, nullptr, _IONBF, 0);
		fwide(report_stream, -1); // so that perror allocates nothing
	}
	clearerr(report_stream);
	start_calls(c);
	real_stderr = stderr;
	stderr = report_stream;
	active = true;
}

void end()
{
	active = false;
#ifdef VORN_SIM_HEAP_HOOKS
	simulating = false; // where a capped relay jumped out of a call
#endif
	stderr = real_stderr;
}

} // namespace sim

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	if (!sim::active)
		return __real_read(fd, buf, n);
	return sim::simulated([&] { return sim::sim_read(fd, buf, n); });
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (!sim::active)
		return __real_write(fd, buf, n);
	return sim::simulated([&] { return sim::sim_write(fd, buf, n); });
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
	if (!sim::active)
		return __real_poll(fds, n, timeout);
	return sim::simulated([&] { return sim::sim_poll({fds, n}, timeout); });
}

int __wrap_close(int fd)
{
	if (!sim::active)
		return __real_close(fd);
	return sim::simulated([&] { return sim::sim_close(fd); });
}

int VORN_WRAP_FSTAT(int fd, struct stat *st)
{
	if (!sim::active)
		return VORN_REAL_FSTAT(fd, st);
	return sim::simulated([&] { return sim::sim_fstat(fd, st); });
}

int VORN_WRAP_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask)
{
	if (!sim::active)
		return VORN_REAL_PPOLL(fds, n, timeout, mask);
	return sim::simulated([&] {
		if (mask != nullptr)
			return sim::sim_masked_poll({fds, n});
		return sim::sim_poll({fds, n}, sim::ppoll_timeout(timeout));
	});
}

int VORN_WRAP_FSTATAT(int dir, const char *path, struct stat *st, int flags)
{
	if (!sim::active)
		return VORN_REAL_FSTATAT(dir, path, st, flags);
	return sim::simulated(
	        [&] { return sim::sim_fstatat(dir, path, st, flags); });
}

// The commands the simulation answers take no argument; any other's is
// passed on as the C library passes it, in a word.
int VORN_WRAP_FCNTL(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (!sim::active)
		return VORN_REAL_FCNTL(fd, cmd, arg);
	return sim::simulated([&] { return sim::sim_fcntl(fd, cmd); });
}

// The checking forms that fortified code calls: the same calls, once the
// buffer is known to hold what they are asked to fill.  One that does
// not is a fault of the relay's, caught as the C library would catch it.
ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t room)
{
	if (!sim::active)
		return __real___read_chk(fd, buf, n, room);
	if (n > room)
		abort();
	return __wrap_read(fd, buf, n);
}

int __wrap___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room)
{
	if (!sim::active)
		return __real___poll_chk(fds, n, timeout, room);
	if (n > room / sizeof *fds)
		abort();
	return __wrap_poll(fds, n, timeout);
}

int VORN_WRAP_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room)
{
	if (!sim::active)
		return VORN_REAL_PPOLL_CHK(fds, n, timeout, mask, room);
	if (n > room / sizeof *fds)
		abort();
	return VORN_WRAP_PPOLL(fds, n, timeout, mask);
}
