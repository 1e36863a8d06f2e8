// Built with the flags the tool is built with: where they fortify, a read
// of a length unknown at compile time into a buffer of known size calls
// the checking form, __read_chk, which the hardening test looks for.  The
// tool's own calls have sizes that the compiler proves within their
// buffers, so a fortified tool may have no checking call left to show.
#include <unistd.h>

ssize_t fortify_probe(int fd, size_t n)
{
	char buf[16];
	ssize_t got = read(fd, buf, n);
	return got > 0 ? buf[0] : got;
}
