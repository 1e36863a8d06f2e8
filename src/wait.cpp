#include "wait.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>

namespace {

// How long an output is waited for before its write is tried again.
// Linux's poll never reports an AF_UNIX stream socket whose peer shut
// down reading but holds the socket open: only a write finds it broken,
// as a blocking one would at once.  A wait for the input needs no such
// repeat, as poll reports its end and a writer that has gone.
constexpr int output_recheck_ms = 1000;

// Linux's poll can answer at once with POLLHUP or POLLERR alone while the
// call still answers EAGAIN: a pty master whose terminal has closed
// drains what it is given on its own, a little at a time, and poll never
// says when it has room.  Polling again would spin, and a wait of a
// second would hold every other output to a few KiB a second, so such a
// descriptor is tried again after a pause that starts at a millisecond,
// about how long it takes to drain, and doubles up to a quarter of the
// re-check while nothing moves: a descriptor that never drains costs four
// wake-ups a second, and one that drains again is found within a quarter
// of a second.  A pause is a poll of no descriptors, so the relay calls
// nothing new.
constexpr int first_pause_ms = 1;
constexpr int longest_pause_ms = 250;
static_assert(longest_pause_ms < output_recheck_ms,
              "an output is still tried again at least once a second");

} // namespace

bool would_block(void)
{
	return errno == EAGAIN || errno == EWOULDBLOCK;
}

int wait_ready(int fd, short events, int *pause_ms)
{
	if (*pause_ms > 0) {
		// Interrupted or not, the call is tried again next.
		poll(nullptr, 0, *pause_ms);
		*pause_ms = std::min(*pause_ms * 2, longest_pause_ms);
		return 0;
	}
	const int timeout_ms = events == POLLOUT ? output_recheck_ms : -1;
	pollfd p = {fd, events, 0};
	while (poll(&p, 1, timeout_ms) == -1)
		if (errno != EINTR)
			return -1;
	// Answered, but not with what was asked: a time-out answers nothing.
	if (p.revents != 0 && (p.revents & events) == 0)
		*pause_ms = first_pause_ms;
	return 0;
}

void moved_after_pause(int *pause_ms)
{
	if (*pause_ms > 0)
		*pause_ms = first_pause_ms;
}
