#include "relay_sim.hpp"

#include "fstat_symbol.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_SIM_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_SIM_HEAP_HOOKS 1
#endif
#endif
#ifdef VORN_SIM_HEAP_HOOKS
// The sanitizers' allocator hook, declared here as GCC ships no header
// for it (clang's is sanitizer/allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
        void (*malloc_hook)(const volatile void *, size_t),
        void (*free_hook)(const volatile void *));
#endif

extern "C" {
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_poll(pollfd *fds, nfds_t n, int timeout);
int __real_close(int fd);
int VORN_REAL_FSTAT(int fd, struct stat *st);
ssize_t __wrap_read(int fd, void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
int __wrap_poll(pollfd *fds, nfds_t n, int timeout);
int __wrap_close(int fd);
int VORN_WRAP_FSTAT(int fd, struct stat *st);
}

namespace sim {

World world;

namespace {

Choices *choices;
bool active;
bool simulating;         // inside a simulated call, where allocation is ours
const char *last_buffer; // of the last read
char report_buf[1 << 16];
FILE *report_stream;
FILE *real_stderr;

// clang-format off
const Range read_ranges[] = {{0, all, 0}, {8, failure, EINTR},
	{20, failure, EAGAIN}, {22, failure, EIO}, {63, part, 0}, {255, all, 0}};
// A pipe takes a chunk of up to 4096 bytes whole or not at all.
const Range pipe_ranges[] = {{0, all, 0}, {8, failure, EAGAIN},
	{12, failure, EINTR}, {16, leaves, EPIPE}, {255, all, 0}};
// A socket that "deafens" answers EAGAIN as its reader shuts down
// reading: from then on it is never ready, and a write fails.
const Range socket_ranges[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, leaves, EPIPE},
	{16, failure, ECONNRESET}, {17, nothing, 0}, {18, deafens, EAGAIN},
	{95, part, 0}, {255, all, 0}};
const Range terminal_ranges[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {15, leaves, EIO}, {95, part, 0},
	{255, all, 0}};
const Range file_ranges[] = {{0, all, 0}, {3, failure, ENOSPC},
	{4, failure, EFBIG}, {5, failure, EINTR}, {6, nothing, 0},
	{63, part, 0}, {255, all, 0}};
// For the input, "leaves" is its writer leaving: poll says POLLHUP.
const Range poll_ranges[] = {{0, all, 0}, {6, failure, EINTR},
	{7, failure, ENOMEM}, {10, leaves, 0}, {255, all, 0}};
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

// A regular file is always ready and has no reader to leave; a blocking
// descriptor is never "not ready".  Such a range answers in full.
bool applies(const Range &r, const File &f)
{
	if (r.err == EAGAIN)
		return f.nonblocking && f.kind != Kind::file;
	return r.outcome != leaves || f.kind != Kind::file;
}

// Whether `a` does what one of the `count` answers in `seen` does, which
// it joins if not.  Moving the same bytes is the same answer, whatever
// the outcome is called.
bool seen_before(Answer a, Answer *seen, size_t &count)
{
	bool moves =
	        a.outcome == all || a.outcome == part || a.outcome == nothing;
	Answer key = {moves ? all : a.outcome, a.err, a.moved};
	for (size_t i = 0; i < count; i++)
		if (seen[i].outcome == key.outcome && seen[i].err == key.err &&
		    seen[i].moved == key.moved)
			return true;
	seen[count++] = key;
	return false;
}

// Calls `each(answer, byte)` for every distinct answer by `ranges`, in
// their order, with a schedule byte that gives it; stops when it returns
// true.
template <typename F>
void each_answer(std::span<const Range> ranges, const File &f, size_t n, F each)
{
	Answer seen[16];
	size_t count = 0;
	auto offer = [&](Answer a, uint8_t b) {
		return !seen_before(a, seen, count) && each(a, b);
	};
	unsigned low = 0;
	for (const Range &r : ranges) {
		Answer a = {r.outcome, r.err, r.outcome == all ? n : 0};
		if (!applies(r, f))
			a = {all, 0, n};
		if (a.outcome == part) {
			if (offer({part, 0, n > 1 ? 1 : n},
			          static_cast<uint8_t>(low)) ||
			    offer({part, 0, n > 1 ? n - 1 : n}, r.upto))
				return;
		} else if (offer(a, r.upto)) {
			return;
		}
		low = r.upto + 1U;
	}
}

bool is_full(const Answer &a, size_t n)
{
	return a.outcome != failure && a.outcome != leaves &&
	       a.outcome != deafens && a.moved == n;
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

Answer next_answer(std::span<const Range> ranges, const File &f, size_t n)
{
	Answer a = choices->answer(*choices, ranges, f, n);
	world.faults += !is_full(a, n);
	return a;
}

Event record(Call c, int fd)
{
	Event e{c, fd};
	e.reported = static_cast<size_t>(ftell(report_stream));
	return e;
}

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
	const Number *num = find(fd);
	if (num == nullptr || !num->open || num->file != 0)
		return fail(e, EBADF);
	last_buffer = static_cast<const char *>(buf);
	size_t left = world.input.size() - world.read_at;
	Answer a = next_answer(read_ranges, world.files[0], std::min(left, n));
	if (a.outcome == failure)
		return fail(e, a.err);
	memcpy(buf, world.input.data() + world.read_at, a.moved);
	world.read_at += a.moved;
	return succeed(e, static_cast<long>(a.moved));
}

long sim_write(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	Event e = record(Call::write, fd);
	e.offset = static_cast<size_t>(p - last_buffer);
	e.len = n;
	File *f = file_of(fd);
	if (f == nullptr || !f->writable)
		return fail(e, EBADF);
	if (f->gone)
		return fail(e, gone_error(f->kind));
	if (f->deaf)
		return fail(e, EPIPE);
	Answer a = next_answer(write_ranges(f->kind), *f, n);
	f->gone = f->gone || a.outcome == leaves;
	f->deaf = f->deaf || a.outcome == deafens;
	if (a.outcome != all && a.outcome != part && a.outcome != nothing)
		return fail(e, a.err);
	f->got.append(p, a.moved);
	return succeed(e, static_cast<long>(a.moved));
}

// What poll says of one open descriptor.  The input is always ready once
// waited for, and says POLLHUP once its writer has gone; an output is
// ready unless it is deaf: the simulation has no clock, so every other
// wait ends.  A socket's or a terminal's peer has always sent something,
// so one that is asked for POLLIN as an output is readable: a wait that
// asks for more than it waits for never sleeps.
short poll_events(const File &f, bool is_input, short asked)
{
	short ready = POLLOUT;
	if (is_input)
		ready = static_cast<short>(POLLIN | (f.writable ? POLLOUT : 0));
	else if (f.gone)
		return gone_events(f.kind);
	else if (f.deaf)
		ready = POLLIN;
	else if (f.kind != Kind::pipe)
		ready = POLLIN | POLLOUT;
	short hangup = is_input && f.gone ? POLLHUP : 0;
	return static_cast<short>((asked & ready) | hangup);
}

int sim_poll(std::span<pollfd> fds, int timeout)
{
	Event e = record(Call::poll, fds.empty() ? -1 : fds[0].fd);
	e.events = fds.empty() ? short{0} : fds[0].events;
	e.timeout = timeout;
	File *first = fds.empty() ? nullptr : file_of(fds[0].fd);
	Answer a = next_answer(poll_ranges,
	                       first != nullptr ? *first : File{Kind::file}, 0);
	if (a.outcome == failure)
		return static_cast<int>(fail(e, a.err));
	if (a.outcome == leaves && first != nullptr)
		first->gone = true;
	int ready = 0;
	for (pollfd &p : fds) {
		const Number *num = find(p.fd);
		if (num == nullptr || !num->open)
			p.revents = POLLNVAL;
		else
			p.revents = poll_events(world.files[num->file],
			                        num->file == 0, p.events);
		ready += p.revents != 0;
	}
	e.revents = fds.empty() ? short{0} : fds[0].revents;
	succeed(e, ready);
	// Nothing will ever come, and nothing ends the wait.
	if (ready == 0 && timeout < 0) {
		world.forever = true;
		std::longjmp(world.stop, 1);
	}
	return ready;
}

// Linux releases the number whatever close says, EINTR and EIO included,
// so a close is never repeated.
int sim_close(int fd)
{
	Event e = record(Call::close, fd);
	Number *num = find(fd);
	if (num == nullptr || !num->open)
		return static_cast<int>(fail(e, EBADF));
	num->open = false;
	int err = world.files[num->file].close_error;
	if (err != 0)
		return static_cast<int>(fail(e, err));
	return static_cast<int>(succeed(e, 0));
}

int sim_fstat(int fd, struct stat *st)
{
	Event e = record(Call::fstat, fd);
	const File *f = file_of(fd);
	if (f == nullptr)
		return static_cast<int>(fail(e, EBADF));
	if (f->fstat_fails)
		return static_cast<int>(fail(e, EOVERFLOW));
	const mode_t modes[] = {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFREG};
	*st = {};
	st->st_mode = modes[static_cast<int>(f->kind)] | 0600;
	return static_cast<int>(succeed(e, 0));
}

#ifdef VORN_SIM_HEAP_HOOKS
void malloc_hook(const volatile void * /*p*/, size_t /*size*/)
{
	if (active && !simulating)
		world.mallocs++;
}

void free_hook(const volatile void * /*p*/) {}
#endif

// A relay that goes past its cap, or waits for ever, is stopped where it
// stands: the jump leaves only the relay's own frames and the
// simulation's, which hold nothing to destroy.
template <typename F> auto simulated(F call)
{
	if (world.events.size() >= call_cap()) {
		world.capped = true;
		std::longjmp(world.stop, 1);
	}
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

std::string event_names(short events)
{
	const std::pair<short, const char *> names[] = {
	        {POLLIN, "POLLIN"},   {POLLPRI, "POLLPRI"},
	        {POLLOUT, "POLLOUT"}, {POLLERR, "POLLERR"},
	        {POLLHUP, "POLLHUP"}, {POLLNVAL, "POLLNVAL"}};
	std::string out;
	for (const auto &[bit, name] : names)
		if ((events & bit) != 0) {
			if (!out.empty())
				out += '|';
			out += name;
		}
	return out.empty() ? "no events" : out;
}

size_t answer_count(std::span<const Range> ranges, const File &f, size_t n)
{
	size_t count = 0;
	each_answer(ranges, f, n, [&](Answer, uint8_t) {
		count++;
		return false;
	});
	return count;
}

Answer nth_answer(std::span<const Range> ranges, size_t i, const File &f,
                  size_t n)
{
	Answer found = {all, 0, n};
	each_answer(ranges, f, n, [&](Answer a, uint8_t) {
		found = a;
		return i-- == 0;
	});
	return found;
}

uint8_t answer_byte(std::span<const Range> ranges, size_t i, const File &f,
                    size_t n)
{
	uint8_t found = 0;
	each_answer(ranges, f, n, [&](Answer, uint8_t b) {
		found = b;
		return i-- == 0;
	});
	return found;
}

Answer byte_answer(std::span<const Range> ranges, const File &f, size_t n,
                   uint8_t b)
{
	// Every table ends at 255, so some range always matches.
	auto r = std::find_if(ranges.begin(), ranges.end(),
	                      [b](const Range &c) { return b <= c.upto; });
	unsigned low = r == ranges.begin() ? 0U : (r - 1)->upto + 1U;
	if (!applies(*r, f) || r->outcome == all)
		return {all, 0, n};
	if (r->outcome != part)
		return {r->outcome, r->err, 0};
	// A part is 1 at the range's low end, n-1 at its top, and spread
	// between them elsewhere.
	if (n <= 1)
		return {part, 0, n};
	if (b == low || b == r->upto)
		return {part, 0, b == low ? 1 : n - 1};
	return {part, 0, 1 + static_cast<size_t>(b) * 131U % (n - 1)};
}

void reset()
{
	world.input.clear();
	world.read_at = 0;
	world.files.clear();
	world.numbers.clear();
	world.events.clear();
	world.mallocs = 0;
	world.faults = 0;
	world.capped = false;
	world.forever = false;
}

size_t call_cap()
{
	return world.cap_base + world.faults * world.cap_per_fault;
}

Number *find(int fd)
{
	if (fd < input_fd ||
	    fd - input_fd >= static_cast<int>(world.numbers.size()))
		return nullptr;
	return &world.numbers[fd - input_fd];
}

File *file_of(int fd)
{
	Number *num = find(fd);
	return num == nullptr || !num->open ? nullptr : &world.files[num->file];
}

bool heap_watched()
{
#ifdef VORN_SIM_HEAP_HOOKS
	return true;
#else
	return false;
#endif
}

void begin(Choices &c)
{
	if (report_stream == nullptr) {
#ifdef VORN_SIM_HEAP_HOOKS
		__sanitizer_install_malloc_and_free_hooks(malloc_hook,
		                                          free_hook);
#endif
		report_stream = fmemopen(report_buf, sizeof report_buf, "w");
		setvbuf(report_stream, nullptr, _IONBF, 0);
		fwide(report_stream, -1); // as the tool's main() does
	}
	rewind(report_stream);
	choices = &c;
	last_buffer = nullptr;
	real_stderr = stderr;
	stderr = report_stream;
	active = true;
}

void end()
{
	active = false;
	simulating = false;
	stderr = real_stderr;
}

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

int VORN_WRAP_FSTAT(int fd, struct stat *st)
{
	if (!sim::active)
		return VORN_REAL_FSTAT(fd, st);
	return sim::simulated([&] { return sim::sim_fstat(fd, st); });
}
