#include "relay.hpp"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

namespace {

// A chunk never exceeds PIPE_BUF, so each write to a pipe is atomic and a
// reader never sees part of one chunk interleaved with another writer's.
constexpr size_t chunk_size = 4096;

// The descriptors are inherited and may have been left non-blocking by
// whoever shares them; EAGAIN then means "not yet", so wait until the
// descriptor is ready and let the caller repeat the call.
int wait_ready(int fd, short events)
{
	pollfd p = {fd, events, 0};
	while (poll(&p, 1, -1) == -1)
		if (errno != EINTR)
			return -1;
	return 0;
}

bool would_block(void)
{
	return errno == EAGAIN || errno == EWOULDBLOCK;
}

ssize_t read_chunk(int fd, char *buf, size_t size)
{
	for (;;) {
		ssize_t n = read(fd, buf, size);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		if (!would_block() || wait_ready(fd, POLLIN) == -1)
			return -1;
	}
}

// One successful write per output and chunk: a write that fails with
// EAGAIN moved nothing, so repeating it keeps the outputs in lock step.
ssize_t write_chunk(int fd, const char *buf, size_t size)
{
	for (;;) {
		ssize_t n = write(fd, buf, size);
		if (n >= 0 || !would_block())
			return n;
		if (wait_ready(fd, POLLOUT) == -1)
			return -1;
	}
}

// Report the output whose write returned `written` of `size` bytes, close
// it and mark its entry dropped.
void drop(int &entry, ssize_t written, size_t size)
{
	if (written == -1)
		perror("write - closing fd");
	else
		fprintf(stderr,
		        "Could not write all data: wrote %zd of %zu bytes\n",
		        written, size);
	close(entry);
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
				drop(fd, written, n);
		}

	int status = 0;
	if (n == -1) {
		perror("read");
		status = -1;
	}
	// The input is closed only where it is also listed as an output: it
	// belongs to whoever started us, and exit releases it anyway.
	for (int fd : table)
		if (fd != -1)
			close(fd);
	return status;
}
