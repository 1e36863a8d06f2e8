#include "relay_kinds.hpp"

#include <cerrno>
#include <cstddef>
#include <iterator>

#include <poll.h>
#include <sys/stat.h>

namespace sim {

namespace {

// clang-format off
// The high bytes of each table repeat EINTR or EAGAIN slow_rounds times.
const Range reads[] = {{0, all, 0}, {8, failure, EINTR},
	{20, failure, EAGAIN}, {22, failure, EIO}, {63, part, 0}, {250, all, 0},
	{252, repeats, EINTR}, {255, repeats, EAGAIN}};
// A pipe takes a chunk of up to 4096 bytes whole or not at all.
const Range pipe_writes[] = {{0, all, 0}, {8, failure, EAGAIN},
	{12, failure, EINTR}, {16, leaves, EPIPE}, {250, all, 0},
	{252, repeats, EINTR}, {255, repeats, EAGAIN}};
// A socket that "deafens" answers EAGAIN as its reader shuts down
// reading: from then on it is never ready, and a write fails.
const Range socket_writes[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, leaves, EPIPE},
	{16, failure, ECONNRESET}, {17, nothing, 0}, {18, deafens, EAGAIN},
	{95, part, 0}, {250, all, 0}, {252, repeats, EINTR},
	{255, repeats, EAGAIN}};
const Range terminal_writes[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, leaves, EIO}, {95, part, 0},
	{250, all, 0}, {252, repeats, EINTR}, {255, repeats, EAGAIN}};
// A /proc or sysfs file refuses a chunk it cannot parse with EINVAL.
const Range file_writes[] = {{0, all, 0}, {2, failure, ENOSPC},
	{3, failure, EFBIG}, {4, failure, EINVAL}, {5, failure, EINTR},
	{6, nothing, 0}, {63, part, 0}, {252, all, 0}, {255, repeats, EINTR}};
// A block device takes part of a chunk only at its end, and then fails
// every later write with ENOSPC.
const Range block_writes[] = {{0, all, 0}, {3, failure, EIO},
	{5, failure, EINTR}, {63, part, 0}, {255, all, 0}};
const Range polls[] = {{0, all, 0}, {6, failure, EINTR},
	{7, failure, ENOMEM}, {10, leaves, 0}, {255, all, 0}};

// What poll says once the other end has gone, as tests/fidelity_test.cpp
// finds Linux says it: a pipe's writer gets POLLERR, and its reader only
// POLLHUP once it has read all; an AF_UNIX stream socket whose peer
// closed POLLHUP, and reads its end; a terminal whose master hung up
// both.  A regular file or a block device has no other end.
const KindTraits kinds[] = {
	{.name = "pipe", .mode = S_IFIFO, .writes = pipe_writes,
	 .gone_events = POLLOUT | POLLERR, .gone_error = EPIPE,
	 .ended_events = POLLHUP, .storage = false, .read_write = false,
	 .peer_sends = false, .full_after_short = false, .times_out = false},
	{.name = "socket", .mode = S_IFSOCK, .writes = socket_writes,
	 .gone_events = POLLIN | POLLOUT | POLLHUP, .gone_error = EPIPE,
	 .ended_events = POLLIN | POLLOUT | POLLHUP, .storage = false,
	 .read_write = true, .peer_sends = true, .full_after_short = false,
	 .times_out = true},
	{.name = "terminal", .mode = S_IFCHR, .writes = terminal_writes,
	 .gone_events = POLLIN | POLLOUT | POLLERR | POLLHUP, .gone_error = EIO,
	 .ended_events = POLLIN | POLLOUT | POLLERR | POLLHUP, .storage = false,
	 .read_write = true, .peer_sends = true, .full_after_short = false,
	 .times_out = false},
	{.name = "file", .mode = S_IFREG, .writes = file_writes,
	 .gone_events = POLLIN | POLLOUT, .gone_error = EPIPE,
	 .ended_events = POLLIN | POLLOUT, .storage = true, .read_write = false,
	 .peer_sends = false, .full_after_short = false, .times_out = false},
	{.name = "block device", .mode = S_IFBLK, .writes = block_writes,
	 .gone_events = POLLIN | POLLOUT, .gone_error = EPIPE,
	 .ended_events = POLLIN | POLLOUT, .storage = true, .read_write = false,
	 .peer_sends = false, .full_after_short = true, .times_out = false},
};
// clang-format on
static_assert(std::size(kinds) == static_cast<size_t>(Kind::block) + 1,
              "one row per kind, in the order of Kind");

} // namespace

const std::span<const Range> read_ranges = reads;
const std::span<const Range> poll_ranges = polls;

const KindTraits &traits(Kind k)
{
	return kinds[static_cast<int>(k)];
}

} // namespace sim
