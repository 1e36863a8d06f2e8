#include "relay.hpp"
#include "report.hpp"
#include "wait.hpp"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A chunk never exceeds PIPE_BUF, so each write to a pipe is atomic and a
// reader never sees part of one chunk interleaved with another writer's.
constexpr size_t chunk_size = 4096;
static_assert(chunk_size <= PIPE_BUF, "a chunk must fit a pipe's atomic write");

ssize_t read_chunk(int fd, char *buf, size_t size)
{
	int pause_ms = 0;
	for (;;) {
		ssize_t n = read(fd, buf, size);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		if (!would_block() || wait_ready(fd, POLLIN, &pause_ms) == -1)
			return -1;
	}
}

// A short write to a regular file means a size limit or a full disk, and
// writing on would only raise SIGXFSZ.  Anything else (a socket, a
// terminal) takes part of a chunk when a signal, a tracer or a full
// non-blocking buffer cuts a write short, and is merely slow.
bool stops_when_short(int fd)
{
	struct stat st;
	return fstat(fd, &st) == -1 || S_ISREG(st.st_mode);
}

// Write the chunk to one output, finishing a short write unless the
// output has stopped taking data.  Returns `size`, or -1 with errno after
// a failed write, or the bytes taken when the output stopped short.  A
// write that fails with EINTR or EAGAIN moved nothing (one that moved
// bytes returns their count), so it is repeated, after a wait for EAGAIN.
// EINTR comes even with no handler installed: Linux fails a blocked
// write to a socket that has a send time-out when the process is
// stopped (Ctrl-Z, SIGSTOP, a tracer attaching) or frozen.
ssize_t write_chunk(int fd, const char *buf, size_t size)
{
	size_t done = 0;
	int pause_ms = 0;
	for (;;) {
		ssize_t n = write(fd, buf + done, size - done);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			if (!would_block() ||
			    wait_ready(fd, POLLOUT, &pause_ms) == -1)
				return -1;
			continue;
		}
		done += n;
		moved_after_pause(&pause_ms);
		// Only the first short write of a chunk asks what the
		// output is, so a whole write costs no extra call.
		if (done == size || n == 0 ||
		    (done == static_cast<size_t>(n) && stops_when_short(fd)))
			return static_cast<ssize_t>(done);
	}
}

// A close can fail where the data never reached its destination (a
// write-back error on NFS or FUSE, a quota), so that is reported.  EBADF
// is not: the number named nothing, which its write has said, or was
// listed twice and is closed already.
void close_output(int fd)
{
	if (close(fd) == -1 && errno != EBADF)
		report_error("close");
}

// Report the output whose chunk of `size` bytes ended at `written`, close
// it and mark its entry dropped.  The report comes first, as the output
// may be stderr itself.  An output that is also the input stays open: the
// relay still reads it to its end for the others.
void drop(int &entry, ssize_t written, size_t size, bool is_input)
{
	if (written == -1) {
		report_error("write - closing fd");
	} else {
		char taken[decimal_room];
		char whole[decimal_room];
		report_line({"Could not write all data: wrote ",
		             decimal(taken, written), " of ",
		             decimal(whole, static_cast<long long>(size)),
		             " bytes\n"});
	}
	if (!is_input)
		close_output(entry);
	entry = -1;
}

} // namespace

int relay(int input, std::span<int> table)
{
	char buf[chunk_size];
	ssize_t n;

	while ((n = read_chunk(input, buf, sizeof buf)) > 0)
		for (int &fd : table) {
			if (fd == -1)
				continue;
			ssize_t written = write_chunk(fd, buf, n);
			if (written != n)
				drop(fd, written, n, fd == input);
		}

	int status = 0;
	if (n == -1) {
		report_error("read");
		status = -1;
	}
	// The input is closed only where it is also listed as an output: it
	// belongs to whoever started us, and exit releases it anyway.
	for (int fd : table)
		if (fd != -1)
			close_output(fd);
	return status;
}
