/*
 * Answers the relay's descriptor calls from simulated state instead of the system. Between begin()
 * and end(), a __wrap_ function goes through simulated() to its sim_ counterpart, which looks up
 * the descriptor, lets next_outcome() turn a schedule byte into a result where the call can vary,
 * updates `world`, and leaves through fail() or succeed(), which log the Event. Outside that span
 * the wrappers forward to the system. Over the same span stderr goes to a memory buffer and
 * allocations made outside the simulation are counted. The state is global and unlocked, so it
 * serves one case on one thread at a time.
 */
#include "relay_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
// The linker's --wrap sends calls of read to __wrap_read and binds __real_read to the system's
// own. It matches names literally, hence the C linkage.
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
int __real_close(int fd);
int __real_fstat(int fd, struct stat *st);
ssize_t __wrap_read(int fd, void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
int __wrap_poll(pollfd *fds, nfds_t n, int timeout);
int __wrap_close(int fd);
int __wrap_fstat(int fd, struct stat *st);
}

namespace sim {

World world;

namespace {

FuzzedDataProvider *schedule;
bool active;
bool simulating;         // inside a simulated call, where allocation is ours
const char *last_buffer; // of the last read
char report_buf[1 << 16];
FILE *report_stream;
FILE *real_stderr;

// What a call does, by its schedule byte: the first range whose `upto` is
// at least the byte decides.  Byte 0, all that is left once the schedule
// runs out, always succeeds in full.
enum Outcome { all, part, nothing, failure, reader_leaves };
struct Range {
	uint8_t upto;
	Outcome outcome;
	int err;
};

// clang-format off
const Range read_ranges[] = {{0, all, 0}, {8, failure, EINTR},
	{20, failure, EAGAIN}, {22, failure, EIO}, {63, part, 0}, {255, all, 0}};
// A pipe takes a chunk of up to 4096 bytes whole or not at all.
const Range pipe_ranges[] = {{0, all, 0}, {8, failure, EAGAIN},
	{12, failure, EINTR}, {16, reader_leaves, EPIPE}, {255, all, 0}};
const Range socket_ranges[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, reader_leaves, EPIPE},
	{16, failure, ECONNRESET}, {17, nothing, 0}, {95, part, 0},
	{255, all, 0}};
const Range terminal_ranges[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, reader_leaves, EIO}, {95, part, 0},
	{255, all, 0}};
const Range file_ranges[] = {{0, all, 0}, {3, failure, ENOSPC},
	{4, failure, EFBIG}, {5, failure, EINTR}, {6, nothing, 0},
	{63, part, 0}, {255, all, 0}};
const Range poll_ranges[] = {{0, all, 0}, {6, failure, EINTR},
	{7, failure, ENOMEM}, {10, reader_leaves, 0}, {255, all, 0}};
// clang-format on

std::span<const Range> write_ranges(Kind k)
{
	switch (k) {
	case Kind::pipe:
		return pipe_ranges;
	case Kind::socket:
		return socket_ranges;
	case Kind::terminal:
		return terminal_ranges;
	case Kind::file:
		break;
	}
	return file_ranges;
}

// The outcome of the next call on `d`, and how many of `n` bytes it
// moves.  A blocking descriptor is never "not ready", and a file's reader
// never leaves.
Range next_outcome(std::span<const Range> ranges, const Descriptor &d, size_t n,
                   size_t *moved)
{
	uint8_t b = schedule->ConsumeIntegral<uint8_t>();
	// Every table ends at 255, so some range always matches.
	Range r = *std::find_if(ranges.begin(), ranges.end(),
	                        [b](const Range &c) { return b <= c.upto; });
	// An outcome ruled out here becomes full success without drawing another byte: 9 on a socket
	// is EAGAIN if nonblocking, else all n bytes move.
	if ((r.err == EAGAIN && !d.nonblocking) ||
	    (r.outcome == reader_leaves && d.kind == Kind::file))
		r = {0, all, 0};
	*moved = r.outcome == all       ? n
	         : r.outcome == nothing ? 0
	         : n > 1 ? 1 + static_cast<size_t>(b) * 131U % (n - 1)
	                 : n;
	// A partial count lies in 1..n-1: b = 30 and n = 100 give 1 + 3930 % 99 = 70. An n of 0 or 1
	// cannot be split and is returned as it is. After a failure the count means nothing, and
	// callers return before using it.
	return r;
}

// What poll says of an output whose reader has gone.
short gone_events(Kind k)
{
	switch (k) {
	case Kind::pipe:
		return POLLOUT | POLLERR;
	case Kind::socket:
		return POLLOUT | POLLERR | POLLHUP;
	case Kind::terminal:
		return POLLERR | POLLHUP;
	case Kind::file:
		break;
	}
	return POLLOUT;
}

int gone_error(Kind k)
{
	return k == Kind::terminal ? EIO : EPIPE;
}

Event record(Call c, int fd)
{
	Event e{c, fd};
	e.reported = static_cast<size_t>(ftell(report_stream));
	return e;
}

// The event is stored as a copy, so its other fields must be filled in before this. errno is set
// last because push_back may allocate and disturb it.
long fail(Event &e, int err)
{
	e.result = -1;
	e.err = err;
	world.events.push_back(e);
	errno = err;
	return -1;
}

long succeed(Event &e, long result)
{
	e.result = result;
	world.events.push_back(e);
	return result;
}

long sim_read(int fd, void *buf, size_t n)
{
	Event e = record(Call::read, fd);
	e.len = n;
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return fail(e, EBADF);
	// Set before the outcome is drawn, so a read that then fails still moves the base for write
	// offsets.
	last_buffer = static_cast<const char *>(buf);
	size_t take = 0;
	// At the end of the input this is 0, so a read that does not fail returns 0, which means end
	// of file.
	size_t left = world.input.size() - world.read_at;
	Range r = next_outcome(read_ranges, *d, std::min(left, n), &take);
	if (r.outcome == failure)
		return fail(e, r.err);
	memcpy(buf, world.input.data() + world.read_at, take);
	world.read_at += take;
	return succeed(e, static_cast<long>(take));
}

long sim_write(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	Event e = record(Call::write, fd);
	e.offset = static_cast<size_t>(p - last_buffer);
	e.len = n;
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return fail(e, EBADF);
	// Tested before next_outcome(), so a write after the reader has gone takes no schedule byte
	// and keeps failing with the same error.
	if (d->reader_gone)
		return fail(e, gone_error(d->kind));
	size_t took = 0;
	Range r = next_outcome(write_ranges(d->kind), *d, n, &took);
	if (r.outcome == reader_leaves)
		d->reader_gone = true;
	if (r.outcome == failure || r.outcome == reader_leaves)
		return fail(e, r.err);
	d->got.append(p, took);
	return succeed(e, static_cast<long>(took));
}

// Poll answers for each descriptor what it is: not open, gone, or ready
// once waited for (the simulation has no clock, so a wait always ends).
int sim_poll(std::span<pollfd> fds, int timeout)
{
	Event e = record(Call::poll, fds.empty() ? -1 : fds[0].fd);
	e.events = fds.empty() ? short{0} : fds[0].events;
	e.timeout = timeout;
	size_t unused = 0;
	Descriptor *first = fds.empty() ? nullptr : find(fds[0].fd);
	// One byte decides the whole call, judged against the first entry. If that has no descriptor,
	// a file stands in, which turns reader_leaves into success.
	Range r = next_outcome(
	        poll_ranges, first != nullptr ? *first : Descriptor{Kind::file},
	        0, &unused);
	// Leaves before the loop, so a failed poll does not touch the caller's revents.
	if (r.outcome == failure)
		return static_cast<int>(fail(e, r.err));
	int ready = 0;
	for (pollfd &p : fds) {
		Descriptor *d = find(p.fd);
		if (d == nullptr || !d->open)
			p.revents = POLLNVAL;
		else if (p.fd == input_fd) // a socket, read and written
			p.revents = static_cast<short>(p.events &
			                               (POLLIN | POLLOUT));
		else {
			// Set before revents is worked out, so this same poll already reports the loss, and
			// later writes fail too. The input is handled above and never loses its reader here.
			if (r.outcome == reader_leaves && d == first)
				d->reader_gone = true;
			p.revents = d->reader_gone
			                    ? gone_events(d->kind)
			                    : static_cast<short>(p.events &
			                                         POLLOUT);
		}
		// Counts descriptors, not event bits: POLLOUT | POLLERR on one pipe adds 1.
		ready += p.revents != 0;
	}
	e.revents = fds.empty() ? short{0} : fds[0].revents;
	return static_cast<int>(succeed(e, ready));
}

int sim_close(int fd)
{
	Event e = record(Call::close, fd);
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return static_cast<int>(fail(e, EBADF));
	// The slot stays in world.fds, so other numbers do not shift, `got` stays readable, and a
	// second close gets EBADF.
	d->open = false;
	return static_cast<int>(succeed(e, 0));
}

int sim_fstat(int fd, struct stat *st)
{
	Event e = record(Call::fstat, fd);
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return static_cast<int>(fail(e, EBADF));
	if (d->fstat_fails)
		return static_cast<int>(fail(e, EOVERFLOW));
	// Indexed by Kind, so the order must follow the enum: terminal is 2 and picks S_IFCHR.
	const mode_t modes[] = {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFREG};
	*st = {};
	st->st_mode = modes[static_cast<int>(d->kind)] | 0600;
	return static_cast<int>(succeed(e, 0));
}

// Runs from within the allocator, so it must not allocate.
void malloc_hook(const volatile void * /*p*/, size_t /*size*/)
{
	if (active && !simulating)
		world.mallocs++;
}

void free_hook(const volatile void * /*p*/) {}

// Clears the flag rather than restoring it, so calls must not nest: the outer one's remaining
// allocations would be counted as the relay's.
template <typename F> auto simulated(F call)
{
	simulating = true;
	auto r = call();
	simulating = false;
	return r;
}

} // namespace

const char *kind_name(Kind k)
{
	const char *const names[] = {"pipe", "socket", "terminal", "file"};
	return names[static_cast<int>(k)];
}

const char *call_name(Call c)
{
	const char *const names[] = {"read", "write", "poll", "close", "fstat"};
	return names[static_cast<int>(c)];
}

// Descriptor 12 is fds[2]. Closed ones are returned too, so callers test `open`. The pointer is
// good only until world.fds grows.
Descriptor *find(int fd)
{
	if (fd < input_fd ||
	    fd - input_fd >= static_cast<int>(world.fds.size()))
		return nullptr;
	return &world.fds[fd - input_fd];
}

// Leaves `world` as the caller set it up. `s` is kept by pointer and must outlive the case. Each
// call needs its end() before the next, or real_stderr would be overwritten with the report
// stream.
void begin(FuzzedDataProvider &s)
{
	if (report_stream == nullptr) {
		__sanitizer_install_malloc_and_free_hooks(malloc_hook,
		                                          free_hook);
		report_stream = fmemopen(report_buf, sizeof report_buf, "w");
		// Unbuffered, so text reaches report_buf at once and both ftell() and reports() see it
		// without a flush.
		setvbuf(report_stream, nullptr, _IONBF, 0);
		fwide(report_stream, -1); // as the tool's main() does
	}
	rewind(report_stream);
	schedule = &s;
	last_buffer = nullptr;
	real_stderr = stderr;
	stderr = report_stream;
	// Comes last so that allocations made while setting up the stream are not counted.
	active = true;
}

void end()
{
	active = false;
	stderr = real_stderr;
}

// The stream position gives the length, because rewinding does not erase a longer report left by
// an earlier case.
std::string reports()
{
	return {report_buf, static_cast<size_t>(ftell(report_stream))};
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

int __wrap_fstat(int fd, struct stat *st)
{
	if (!sim::active)
		return __real_fstat(fd, st);
	return sim::simulated([&] { return sim::sim_fstat(fd, st); });
}
