// Fault injection for the test build of vorn, linked with
// -Wl,--wrap=read,--wrap=write,--wrap=fstat so that the relay's calls land
// here.
//
// VORN_FAULTS lists faults by call number, counted from 1 separately for
// reads, writes and fstats: "r2=EINTR,w3=+100,w5=EIO,f1=EIO" makes the
// second read fail with EINTR, lets the third write take only its first
// 100 bytes, makes the fifth write fail with EIO and the first fstat fail
// with EIO.  A failed call moves no bytes.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
int __real_fstat(int fd, struct stat *st);
int __wrap_fstat(int fd, struct stat *st);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __wrap_read(int fd, void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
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
};

// Find the fault for call number `call` of kind `kind` ('r', 'w' or 'f').
// Returns nullptr when the call is to go through untouched, else the text
// after the '='.
const char *fault_for(char kind, long call)
{
	const char *p = getenv("VORN_FAULTS");
	while (p != nullptr && *p != '\0') {
		char *end;
		if (*p == kind && strtol(p + 1, &end, 10) == call &&
		    *end == '=')
			return end + 1;
		p = strchr(p, ',');
		if (p != nullptr)
			p++;
	}
	return nullptr;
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
	for (const errno_name &e : errno_names)
		if (strncmp(fault, e.name, strlen(e.name)) == 0) {
			errno = e.value;
			return -1;
		}
	abort(); // a typo in a test's fault list
}

} // namespace

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	static long calls;
	const char *fault = fault_for('r', ++calls);
	if (fault != nullptr && apply(fault, &n) == -1)
		return -1;
	return __real_read(fd, buf, n);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	static long calls;
	const char *fault = fault_for('w', ++calls);
	if (fault != nullptr && apply(fault, &n) == -1)
		return -1;
	return __real_write(fd, buf, n);
}

int __wrap_fstat(int fd, struct stat *st)
{
	static long calls;
	const char *fault = fault_for('f', ++calls);
	size_t unused = 0;
	if (fault != nullptr && apply(fault, &unused) == -1)
		return -1;
	return __real_fstat(fd, st);
}
