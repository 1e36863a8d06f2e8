// Fault injection for the test build of vorn, linked with --wrap for
// each call the relay makes of the kernel (VORN_WRAPPED_CALLS in
// CMakeLists.txt, fstat under each of its names: fstat_symbol.hpp), so
// that the relay's calls land here.  poll passes straight through.
//
// VORN_FAULTS lists faults by call number, counted from 1 separately for
// reads, writes and fstats: "r2=EINTR,w3=+100,w5=EIO,f1=EIO" makes the
// second read fail with EINTR, lets the third write take only its first
// 100 bytes, makes the fifth write fail with EIO and the first fstat fail
// with EIO.  A failed call moves no bytes.  Closes are named by their
// descriptor instead: "c3=EIO" makes every close of descriptor 3 that
// the kernel allows fail with EIO, the number released all the same, as
// Linux releases it.  The list must be exactly in that form: anything
// else aborts the tool at its first read or close.  Where VORN_FAULTS_LOG
// names a descriptor, each fault injected is logged there as a line in
// the same form, the errno as set ("w5=EIO"), for the tests to check.

#include "fstat_symbol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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
}

namespace {

struct errno_name {
	const char *name;
	int value;
};

constexpr errno_name errno_names[] = {
        {"EINTR", EINTR},   {"EIO", EIO},       {"EAGAIN", EAGAIN},
        {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
};

// One entry of VORN_FAULTS: "w3=+100" is kind 'w', call 3, fault "+100".
struct entry {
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

// Parse the entry at `p` into *e; returns the end of the entry (its ','
// or the final '\0').  Anything but a kind, a call number, '=' and a
// fault is a typo in a test's fault list, which aborts: a fault that
// silently never comes, or comes as another, would let its test prove
// nothing.
const char *parse_entry(const char *p, entry *e)
{
	char *after;
	e->kind = *p;
	if (strchr("rwfc", e->kind) == nullptr || p[1] < '0' || p[1] > '9')
		abort();
	e->call = strtol(p + 1, &after, 10);
	if (*after != '=')
		abort();
	e->fault = after + 1;
	const char *end = strchrnul(e->fault, ',');
	if (!is_fault(e->fault, end))
		abort();
	return end;
}

// Find the fault for call number `call` of kind `kind` ('r', 'w' or 'f'),
// or for a close of descriptor `call` (kind 'c').
// Returns nullptr when the call is to go through untouched, else the text
// of its fault.  The whole list is checked on every call.
const char *fault_for(char kind, long call)
{
	const char *p = getenv("VORN_FAULTS");
	const char *found = nullptr;
	if (p == nullptr)
		return nullptr;
	while (*p != '\0') {
		entry e;
		p = parse_entry(p, &e);
		if (e.kind == kind && e.call == call && found == nullptr)
			found = e.fault;
		if (*p == ',' && *++p == '\0')
			abort(); // a trailing comma
	}
	return found;
}

// Say what was injected, as "w3=+100" or "c3=EIO" with the errno that
// was set, on the descriptor VORN_FAULTS_LOG names: the tests check that
// a row got exactly the faults it names.
void log_injected(char kind, long call, const char *fault, int result)
{
	const char *log = getenv("VORN_FAULTS_LOG");
	if (log == nullptr)
		return;
	const int saved = errno;
	const auto *e = std::find_if(std::begin(errno_names),
	                             std::end(errno_names),
	                             [](const errno_name &n) {
		                             return n.value == errno;
	                             });
	char line[64];
	int n = result == 0
	                ? snprintf(line, sizeof line, "%c%ld=+%lu\n", kind,
	                           call, strtoul(fault + 1, nullptr, 10))
	                : snprintf(line, sizeof line, "%c%ld=%s\n", kind, call,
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

// Apply the fault of call `call` of kind `kind` and log what it did.
int inject(char kind, long call, const char *fault, size_t *cap)
{
	const int result = apply(fault, cap);
	log_injected(kind, call, fault, result);
	return result;
}

} // namespace

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	static long calls;
	const char *fault = fault_for('r', ++calls);
	if (fault != nullptr && inject('r', calls, fault, &n) == -1)
		return -1;
	return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	static long calls;
	const char *fault = fault_for('w', ++calls);
	if (fault != nullptr && inject('w', calls, fault, &n) == -1)
		return -1;
	return __real_write(fd, buf, n);
}

int VORN_WRAP_FSTAT(int fd, struct stat *st)
{
	static long calls;
	const char *fault = fault_for('f', ++calls);
	size_t unused = 0;
	if (fault != nullptr && inject('f', calls, fault, &unused) == -1)
		return -1;
	return VORN_REAL_FSTAT(fd, st);
}

int __wrap_close(int fd)
{
	const char *fault = fault_for('c', fd);
	if (__real_close(fd) == -1)
		return -1; // what the kernel said comes first: EBADF, say
	size_t unused = 0;
	if (fault != nullptr && inject('c', fd, fault, &unused) == -1)
		return -1;
	return 0;
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
	return __real_poll(fds, n, timeout);
}
