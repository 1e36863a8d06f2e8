#ifndef VORN_WAIT_HPP
#define VORN_WAIT_HPP

// Waiting for an inherited descriptor that whoever shares it left
// non-blocking, where EAGAIN means "not yet".

// Whether errno says the call would have blocked.
bool would_block(void);

// Wait until `fd` is ready for `events` (POLLIN or POLLOUT), or for an
// output until a second has passed, and let the caller repeat its call.
// `*pause_ms` is the caller's, 0 at the start of each read or chunk: once
// poll has answered without the readiness asked for, it holds the length
// of the pause that each later wait makes in place of a poll.  Returns 0,
// or -1 with errno when poll itself fails.
int wait_ready(int fd, short events, int *pause_ms);

// The bytes moved again after a pause: the descriptor drains, so the
// next pause is short again.
void moved_after_pause(int *pause_ms);

#endif
