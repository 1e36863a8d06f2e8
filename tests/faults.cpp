// Fault injection for the test build of vorn, linked with --wrap for
// each call the relay makes of the kernel (VORN_WRAPPED_CALLS in
// CMakeLists.txt, fstat under each of its names: call_symbols.hpp), so
// that the relay's calls land here, the checking forms that fortified
// code calls (__read_chk and the like) among them.  fstatat of "" with
// AT_EMPTY_PATH is fstat, and takes fstat's faults; poll, ppoll and
// fcntl pass straight through.
//
// VORN_FAULTS lists faults by descriptor and call number, counted from 1
// for each kind of call on each descriptor: "0:r2=EINTR,3:w2=+100,
// 4:w1=EIO,3:f1=EIO,3:c1=EIO" makes the second read of 0 fail with EINTR,
// lets the second write to 3 take only its first 100 bytes, makes the
// first write to 4 fail with EIO, the first fstat of 3 fail with EIO, and
// the first close of 3 fail with EIO once the kernel has released the
// number, as Linux releases it (a close the kernel refuses comes back as
// the kernel said).  A failed call moves no bytes.  The list must be
// exactly in that form: anything else aborts the tool at its first read
// or close.  Where VORN_FAULTS_LOG names a descriptor, each fault
// injected is logged there as a line in the same form, the errno as set
// ("4:w1=EIO"), for the tests to check.

#include "call_symbols.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
int VORN_REAL_FSTAT(int fd, struct stat *st);
int VORN_WRAP_FSTAT(int fd, struct stat *st);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __wrap_read(int fd, void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
int __real_close(int fd);
int __wrap_close(int fd);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
int __wrap_poll(pollfd *fds, nfds_t n, int timeout);
int VORN_REAL_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask);
int VORN_WRAP_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask);
int VORN_REAL_FSTATAT(int dir, const char *path, struct stat *st, int flags);
int VORN_WRAP_FSTATAT(int dir, const char *path, struct stat *st, int flags);
int VORN_REAL_FCNTL(int fd, int cmd, ...);
int VORN_WRAP_FCNTL(int fd, int cmd, ...);
ssize_t __real___read_chk(int fd, void *buf, size_t n, size_t room);
ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t room);
int __real___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room);
int __wrap___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room);
int VORN_REAL_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room);
int VORN_WRAP_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room);
}

namespace {

struct errno_name {
	const char *name;
	int value;
};

constexpr errno_name errno_names[] = {
        {"EINTR", EINTR},
        {"EIO", EIO},
        {"EAGAIN", EAGAIN},
        {"ENOSPC", ENOSPC},
        {"EDQUOT", EDQUOT},
        // A number no C library has a description for.
        {"4000", 4000},
};

// One entry of VORN_FAULTS: "3:w2=+100" is descriptor 3, kind 'w', call
// 2, fault "+100".
struct entry {
	long fd;
	char kind;
	long call;
	const char *fault;
};

// The errno named by the text from `text` to `end`, or nullptr.
const errno_name *named(const char *text, const char *end)
{
	const auto *e = std::find_if(
	        std::begin(errno_names), std::end(errno_names),
	        [&](const errno_name &n) {
		        return strlen(n.name) ==
		                       static_cast<size_t>(end - text) &&
		               strncmp(text, n.name, end - text) == 0;
	        });
	return e == std::end(errno_names) ? nullptr : e;
}

// Whether the text from `text` to `end` is a fault: "+K" or an errno name.
bool is_fault(const char *text, const char *end)
{
	if (*text != '+')
		return named(text, end) != nullptr;
	const char *digit = text + 1;
	while (digit < end && *digit >= '0' && *digit <= '9')
		digit++;
	return digit == end && end > text + 1;
}

// The whole number that must be at `p`, with *after past it.
long number_at(const char *p, const char **after)
{
	if (*p < '0' || *p > '9')
		abort();
	char *end;
	long n = strtol(p, &end, 10);
	*after = end;
	return n;
}

// Parse the entry at `p` into *e; returns the end of the entry (its ','
// or the final '\0').  Anything but a descriptor, ':', a kind, a call
// number, '=' and a fault is a typo in a test's fault list, which aborts:
// a fault that silently never comes, or comes as another, would let its
// test prove nothing.
const char *parse_entry(const char *p, entry *e)
{
	const char *after;
	e->fd = number_at(p, &after);
	if (*after != ':')
		abort();
	e->kind = after[1];
	if (e->kind == '\0' || strchr("rwfc", e->kind) == nullptr)
		abort();
	e->call = number_at(after + 2, &after);
	if (*after != '=')
		abort();
	e->fault = after + 1;
	const char *end = strchrnul(e->fault, ',');
	if (!is_fault(e->fault, end))
		abort();
	return end;
}

// The calls so far of each kind on each descriptor the list names.
struct tally {
	long fd;
	char kind;
	long calls;
};
tally tallies[32];
size_t tallied;

// Find the fault for this call of kind `kind` ('r', 'w', 'f' or 'c') on
// `fd`.  Returns nullptr when the call is to go through untouched, else
// the text of its fault, with *call its number.  Calls are counted only
// on the descriptors and kinds the list names; the whole list is checked
// on every call.
const char *fault_for(char kind, int fd, long *call)
{
	const char *list = getenv("VORN_FAULTS");
	if (list == nullptr)
		return nullptr;
	tally *t =
	        std::find_if(tallies, tallies + tallied, [&](const tally &x) {
		        return x.fd == fd && x.kind == kind;
	        });
	*call = (t != tallies + tallied ? t->calls : 0) + 1;
	bool named_here = false;
	const char *found = nullptr;
	for (const char *p = list; *p != '\0';) {
		entry e;
		p = parse_entry(p, &e);
		if (e.fd == fd && e.kind == kind) {
			named_here = true;
			if (e.call == *call && found == nullptr)
				found = e.fault;
		}
		if (*p == ',' && *++p == '\0')
			abort(); // a trailing comma
	}
	if (!named_here)
		return nullptr;
	if (t == tallies + tallied) {
		if (tallied == std::size(tallies))
			abort(); // more pairs than any test's list names
		*t = {fd, kind, 0};
		tallied++;
	}
	t->calls++;
	return found;
}

// Say what was injected, as "3:w2=+100" or "3:c1=EIO" with the errno that
// was set, on the descriptor VORN_FAULTS_LOG names: the tests check that
// a row got exactly the faults it names.
void log_injected(int fd, char kind, long call, const char *fault, int result)
{
	const char *log = getenv("VORN_FAULTS_LOG");
	if (log == nullptr)
		return;
	const int saved = errno;
	const auto *e = std::find_if(
	        std::begin(errno_names), std::end(errno_names),
	        [](const errno_name &n) { return n.value == errno; });
	char line[64];
	int n = result == 0
	                ? snprintf(line, sizeof line, "%d:%c%ld=+%lu\n", fd,
	                           kind, call, strtoul(fault + 1, nullptr, 10))
	                : snprintf(line, sizeof line, "%d:%c%ld=%s\n", fd, kind,
	                           call,
	                           e == std::end(errno_names) ? "?" : e->name);
	if (n > 0)
		__real_write(static_cast<int>(strtol(log, nullptr, 10)), line,
		             static_cast<size_t>(n));
	errno = saved;
}

// Apply the fault text: "+K" caps the call at K bytes (returned in *cap),
// an errno name fails it.  Returns -1 with errno set for a failure.
int apply(const char *fault, size_t *cap)
{
	if (*fault == '+') {
		size_t k = strtoul(fault + 1, nullptr, 10);
		if (k < *cap)
			*cap = k;
		return 0;
	}
	const errno_name *e = named(fault, strchrnul(fault, ','));
	if (e == nullptr)
		abort(); // parse_entry let through what apply cannot do
	errno = e->value;
	return -1;
}

// Apply the fault of a call and log what it did.
int inject(int fd, char kind, long call, const char *fault, size_t *cap)
{
	const int result = apply(fault, cap);
	log_injected(fd, kind, call, fault, result);
	return result;
}

} // namespace

namespace {

// Whether this read of `fd` is to fail; *n is capped where it is cut short.
bool read_fails(int fd, size_t *n)
{
	long call = 0;
	const char *fault = fault_for('r', fd, &call);
	return fault != nullptr && inject(fd, 'r', call, fault, n) == -1;
}

} // namespace

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	return read_fails(fd, &n) ? -1 : __real_read(fd, buf, n);
}

// The checking form that fortified code calls, with the same faults; the
// C library still checks the call.
ssize_t __wrap___read_chk(int fd, void *buf, size_t n, size_t room)
{
	return read_fails(fd, &n) ? -1 : __real___read_chk(fd, buf, n, room);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	long call = 0;
	const char *fault = fault_for('w', fd, &call);
	if (fault != nullptr && inject(fd, 'w', call, fault, &n) == -1)
		return -1;
	return __real_write(fd, buf, n);
}

namespace {

// Whether the next fstat of `fd` is to fail.
bool fstat_fails(int fd)
{
	long call = 0;
	const char *fault = fault_for('f', fd, &call);
	size_t unused = 0;
	return fault != nullptr && inject(fd, 'f', call, fault, &unused) == -1;
}

} // namespace

int VORN_WRAP_FSTAT(int fd, struct stat *st)
{
	if (fstat_fails(fd))
		return -1;
	return VORN_REAL_FSTAT(fd, st);
}

int VORN_WRAP_FSTATAT(int dir, const char *path, struct stat *st, int flags)
{
	if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0' && fstat_fails(dir))
		return -1;
	return VORN_REAL_FSTATAT(dir, path, st, flags);
}

int __wrap_close(int fd)
{
	long call = 0;
	const char *fault = fault_for('c', fd, &call);
	if (__real_close(fd) == -1)
		return -1; // what the kernel said comes first: EBADF, say
	size_t unused = 0;
	if (fault != nullptr && inject(fd, 'c', call, fault, &unused) == -1)
		return -1;
	return 0;
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
	return __real_poll(fds, n, timeout);
}

int VORN_WRAP_PPOLL(pollfd *fds, nfds_t n, const timespec *timeout,
                    const sigset_t *mask)
{
	return VORN_REAL_PPOLL(fds, n, timeout, mask);
}

int __wrap___poll_chk(pollfd *fds, nfds_t n, int timeout, size_t room)
{
	return __real___poll_chk(fds, n, timeout, room);
}

int VORN_WRAP_PPOLL_CHK(pollfd *fds, nfds_t n, const timespec *timeout,
                        const sigset_t *mask, size_t room)
{
	return VORN_REAL_PPOLL_CHK(fds, n, timeout, mask, room);
}

// Its argument, if any, passed on in a word, as the C library takes it.
int VORN_WRAP_FCNTL(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	return VORN_REAL_FCNTL(fd, cmd, arg);
}
