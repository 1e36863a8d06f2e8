// The simulated calls: what a read, a write, a poll, a close, an fstat or
// an fcntl of a simulated descriptor answers, as its kind can answer
// (relay_kinds.cpp's tables, chosen among by relay_answers.cpp), each
// recorded for the judge.
#include "relay_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace sim {

World world;

namespace {

Choices *choices;
const char *last_buffer; // of the last read
size_t last_read_at;     // the input's offset that it read
char report_buf[1 << 16];
size_t report_size;
// The file whose call last answered EAGAIN: a pause, a poll of no
// descriptor, is one of its rounds, as a poll of it that times out is.
size_t waited_file = no_file;

bool is_full(const Answer &a, size_t n)
{
	return a.outcome != failure && a.outcome != leaves &&
	       a.outcome != deafens && a.outcome != repeats && a.moved == n;
}

// Linux says POLLRDNORM with POLLIN and POLLWRNORM with POLLOUT, for
// every kind of descriptor.
short with_norms(short events)
{
	return static_cast<short>(events |
	                          ((events & POLLIN) ? POLLRDNORM : 0) |
	                          ((events & POLLOUT) ? POLLWRNORM : 0));
}

// The answer a call gets by `ranges`, past the first `first`.
Answer next_answer(std::span<const Range> ranges, File &f, size_t n,
                   size_t first = 0)
{
	Answer a = choices->answer(*choices, ranges, f, n, first);
	world.faults += !is_full(a, n);
	if (a.outcome == repeats) {
		world.repeats++;
		if (a.err == EAGAIN)
			f.slow = world.slow_rounds;
		else
			f.interrupted = world.slow_rounds - 1;
		a.outcome = failure;
	}
	return a;
}

// A pending file's kind and flags, picked now that a call needs them.
void settle(File &f)
{
	if (f.pending != Pending::no)
		world.settle(*choices,
		             static_cast<size_t>(&f - world.files.data()));
}

// Whether a call on a pending file shows its kind: if not, it is
// answered in full, as every kind may answer it; if so, the kind is
// picked and the call gets one of that kind's other answers.  Either
// way, every answer some kind gives is reached once.
bool shows_kind(File &f)
{
	if (f.pending == Pending::no)
		return true;
	if (choices->choose(*choices, What::shown, choice_count(What::shown)) ==
	    0)
		return false;
	settle(f);
	return true;
}

// The answer a file that is slow or being interrupted gives, with no
// choice of its own, or nullptr.
const Answer *repeated(File &f)
{
	static const Answer again = {failure, EAGAIN, 0};
	static const Answer interrupt = {failure, EINTR, 0};
	if (f.slow > 0)
		return &again;
	if (f.interrupted > 0) {
		f.interrupted--;
		return &interrupt;
	}
	return nullptr;
}

Event record(Call c, int fd)
{
	Event e{c, fd};
	e.reported = report_size;
	return e;
}

long fail(Event &e, int err)
{
	if (err == EAGAIN && e.call != Call::poll) {
		const Number *num = find(e.fd);
		waited_file = num != nullptr ? num->file : no_file;
	}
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

// Whether `p` points into the chunk the relay last read: a write from
// anywhere else to fd 2 is a report, and so is one from the buffer once
// a read has brought no chunk into it (a relay may word its last report
// there).
bool from_chunk(const char *p)
{
	return last_buffer != nullptr && p >= last_buffer &&
	       p < last_buffer + chunk_size;
}

// What poll says of one open descriptor.  The input is ready once waited
// for, unless slow, and says POLLHUP once its writer has gone; an output
// is ready unless it is deaf or slow: the simulation has no clock, so
// every other wait ends.  A socket's or a terminal's peer has always sent
// something, so one that is asked for POLLIN as an output is readable: a
// wait that asks for more than it waits for never sleeps.
short poll_events(const File &f, bool is_input, short asked)
{
	const KindTraits &t = traits(f.kind);
	const auto hangup = static_cast<short>(POLLERR | POLLHUP);
	short ready = 0;
	short always = 0; // whatever is asked
	if (is_input && f.gone && world.read_at == world.input.size()) {
		ready = t.ended_events;
		always = static_cast<short>(t.ended_events & hangup);
	} else if (is_input) {
		// Once its writer has gone, what is left is still readable.
		ready = static_cast<short>(
		        (f.slow > 0 ? 0 : POLLIN) |
		        (t.read_write || t.storage ? POLLOUT : 0));
		always = f.gone ? static_cast<short>(t.ended_events & hangup)
		                : short{0};
	} else if (f.gone) {
		ready = t.gone_events;
		always = static_cast<short>(t.gone_events & hangup);
	} else if (f.hangs_up) {
		ready = static_cast<short>(f.slow > 0 ? 0 : POLLOUT);
		always = POLLHUP;
	} else {
		// A full or deaf output is not writable, but a socket's
		// peer may still have sent something.
		ready = t.peer_sends || t.storage ? POLLIN : 0;
		if (f.slow == 0 && !f.deaf)
			ready |= POLLOUT;
	}
	return static_cast<short>((asked & with_norms(ready)) | always);
}

} // namespace

long sim_read(int fd, void *buf, size_t n)
{
	Event e = record(Call::read, fd);
	e.len = n;
	const Number *num = find(fd);
	if (num == nullptr || !num->open || num->file != 0)
		return fail(e, EBADF);
	last_buffer = nullptr; // spent, unless this read brings a chunk
	last_read_at = world.read_at;
	File &in = world.files[0];
	size_t left = world.input.size() - world.read_at;
	const Answer *forced = repeated(in);
	const size_t most = std::min(left, n);
	const bool pending = in.pending != Pending::no;
	Answer a = forced != nullptr ? *forced
	           : !shows_kind(in) ? Answer{all, 0, most}
	                             : next_answer(read_ranges, in, most,
	                                           pending ? 1 : 0);
	if (a.outcome == failure)
		return fail(e, a.err);
	if (a.moved > 0)
		last_buffer = static_cast<const char *>(buf);
	memcpy(buf, world.input.data() + world.read_at, a.moved);
	world.read_at += a.moved;
	return succeed(e, static_cast<long>(a.moved));
}

// A report reaches stderr while fd 2 is open: whole, through the stream,
// or what a write to it moved.
ssize_t report(const char *p, size_t n)
{
	const Number *num = find(2);
	if (num == nullptr || !num->open) {
		errno = EBADF;
		return -1;
	}
	n = std::min(n, sizeof report_buf - report_size);
	memcpy(report_buf + report_size, p, n);
	report_size += n;
	return static_cast<ssize_t>(n);
}

namespace {

// The answer a write of `n` bytes to `f` gets, by its kind's table: the
// bytes it moved, or -1 with e failed.
long answer_write(Event &e, File *f, size_t n)
{
	// The input's kind says whether it is open for writing at all.
	if (f != nullptr && f->pending == Pending::input)
		settle(*f);
	if (f == nullptr || !f->writable)
		return fail(e, EBADF);
	const bool pending = f->pending != Pending::no;
	if (!shows_kind(*f))
		return static_cast<long>(n);
	if (f->gone)
		return fail(e, traits(f->kind).gone_error);
	if (f->deaf)
		return fail(e, EPIPE);
	if (f->at_end)
		return fail(e, ENOSPC);
	if (const Answer *forced = repeated(*f))
		return fail(e, forced->err);
	Answer a = next_answer(traits(f->kind).writes, *f, n, pending ? 1 : 0);
	f->gone = f->gone || a.outcome == leaves;
	f->deaf = f->deaf || a.outcome == deafens;
	if (a.outcome != all && a.outcome != part && a.outcome != nothing)
		return fail(e, a.err);
	f->at_end = traits(f->kind).full_after_short && a.moved < n;
	return static_cast<long>(a.moved);
}

// A report written to fd 2: answered as any write to fd 2's file is, and
// what it moved reaches stderr.
long report_write(const char *p, size_t n)
{
	Event e = record(Call::write, 2);
	e.offset = SIZE_MAX;
	e.len = n;
	e.report = true;
	const long moved = answer_write(e, file_of(2), n);
	if (moved < 0)
		return moved;
	report(p, static_cast<size_t>(moved));
	return succeed(e, moved);
}

} // namespace

long sim_write(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	if (fd == 2 && !from_chunk(p))
		return report_write(p, n);
	Event e = record(Call::write, fd);
	e.offset =
	        from_chunk(p) ? static_cast<size_t>(p - last_buffer) : SIZE_MAX;
	e.len = n;
	File *f = file_of(fd);
	const long moved = answer_write(e, f, n);
	if (moved < 0)
		return moved;
	const auto taken = static_cast<size_t>(moved);
	size_t at = last_read_at + e.offset;
	bool input_there = from_chunk(p) && at + taken <= world.input.size() &&
	                   memcmp(p, world.input.data() + at, taken) == 0;
	f->got.append(input_there ? at : corrupt, taken);
	return succeed(e, moved);
}

namespace {

// What poll says of each descriptor in `fds`: how many say something.
int answer_events(std::span<pollfd> fds)
{
	int ready = 0;
	for (pollfd &p : fds) {
		const Number *num = find(p.fd);
		if (p.fd < 0) // ignored, as Linux ignores it
			p.revents = 0;
		else if (num == nullptr || !num->open)
			p.revents = POLLNVAL;
		else
			p.revents = poll_events(world.files[num->file],
			                        num->file == 0, p.events);
		ready += p.revents != 0;
	}
	return ready;
}

// A poll with a time-out of a slow descriptor is one of its rounds, and
// so is a pause (a poll of none) in a wait for the file last not ready.
void pass_round(File *slow_first, bool pause, int timeout)
{
	if (slow_first != nullptr && timeout >= 0)
		slow_first->slow--;
	if (pause && timeout > 0 && waited_file < world.files.size() &&
	    world.files[waited_file].slow > 0)
		world.files[waited_file].slow--;
}

// The entry a poll is about: its first that names a descriptor, as one
// whose number is negative is ignored.
const pollfd *subject(std::span<const pollfd> fds)
{
	auto p = std::ranges::find_if(
	        fds, [](const pollfd &q) { return q.fd >= 0; });
	return p == fds.end() ? nullptr : &*p;
}

} // namespace

int sim_poll(std::span<pollfd> fds, int timeout)
{
	const pollfd *about = subject(fds);
	Event e = record(Call::poll, about == nullptr ? -1 : about->fd);
	e.events = about == nullptr ? short{0} : about->events;
	e.timeout = timeout;
	File *first = about == nullptr ? nullptr : file_of(about->fd);
	// What poll says depends on each descriptor's kind.
	for (const pollfd &p : fds)
		if (File *f = file_of(p.fd))
			settle(*f);
	File none{Kind::file};
	// A slow descriptor stays not ready through each poll with a
	// time-out, which times out, and becomes ready within one with none:
	// its reader is slow, not gone, and a blocking write would wait as
	// long.  It answers so with no choice of its own.
	const bool slow =
	        first != nullptr && first->slow > 0 && !first->hangs_up;
	if (slow && timeout < 0)
		first->slow = 0;
	if (!slow) {
		Answer a = next_answer(poll_ranges,
		                       first != nullptr ? *first : none, 0);
		if (a.outcome == failure)
			return static_cast<int>(fail(e, a.err));
		if (a.outcome == leaves && first != nullptr)
			first->gone = true;
	}
	const int ready = answer_events(fds);
	pass_round(slow ? first : nullptr, about == nullptr, timeout);
	e.revents = about == nullptr ? short{0} : about->revents;
	succeed(e, ready);
	// Nothing will ever come, and nothing ends the wait.
	if (ready == 0 && timeout < 0) {
		world.forever = true;
		std::longjmp(world.stop, 1);
	}
	return ready;
}

// A signal mask of ppoll's own would let through, while the relay waits,
// a signal its parent blocked (a blocked SIGTERM, say): no relay may set
// one.
int sim_masked_poll(std::span<pollfd> fds)
{
	Event e = record(Call::other, fds.empty() ? -1 : fds[0].fd);
	return static_cast<int>(fail(e, EINVAL));
}

int ppoll_timeout(const timespec *t)
{
	if (t == nullptr)
		return -1;
	long long ms = t->tv_sec * 1000LL + (t->tv_nsec + 999999) / 1000000;
	return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Linux releases the number whatever close says, EINTR and EIO included,
// so a close is never repeated.
int sim_close(int fd)
{
	Event e = record(Call::close, fd);
	world.closes.push_back(fd);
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
	File *f = file_of(fd);
	if (f == nullptr)
		return static_cast<int>(fail(e, EBADF));
	if (f->fstat_fails)
		return static_cast<int>(fail(e, EOVERFLOW));
	settle(*f);
	*st = {};
	st->st_mode = traits(f->kind).mode | 0600;
	return static_cast<int>(succeed(e, 0));
}

// fstatat of "" with AT_EMPTY_PATH is fstat; of a path, it is a call no
// relay may make, as it opens nothing.
int sim_fstatat(int dir, const char *path, struct stat *st, int flags)
{
	if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0')
		return sim_fstat(dir, st);
	Event e = record(Call::other, dir);
	return static_cast<int>(fail(e, EACCES));
}

// F_GETFL and F_GETFD ask; any other command changes a descriptor that
// others may share, or makes one, and no relay may.
int sim_fcntl(int fd, int cmd)
{
	Event e = record(cmd == F_GETFL || cmd == F_GETFD ? Call::fcntl
	                                                  : Call::other,
	                 fd);
	if (e.call == Call::other)
		return static_cast<int>(fail(e, EINVAL));
	const Number *num = find(fd);
	File *f = file_of(fd);
	if (f == nullptr)
		return static_cast<int>(fail(e, EBADF));
	if (cmd == F_GETFD)
		return static_cast<int>(succeed(e, 0));
	settle(*f);
	// A socket and a terminal are open to read and write, as the input
	// is where it is written too; a pipe's and a file's writer only to
	// write.
	const bool both = num->file == 0 || traits(f->kind).read_write;
	int mode = !f->writable ? O_RDONLY : both ? O_RDWR : O_WRONLY;
	return static_cast<int>(
	        succeed(e, mode | (f->nonblocking ? O_NONBLOCK : 0)));
}

const char *kind_name(Kind k)
{
	return traits(k).name;
}

const char *call_name(Call c)
{
	const char *const names[] = {"read",  "write", "poll", "close",
	                             "fstat", "fcntl", "other"};
	return names[static_cast<int>(c)];
}

std::string event_names(short events)
{
	const std::pair<short, const char *> names[] = {
	        {POLLIN, "POLLIN"},         {POLLPRI, "POLLPRI"},
	        {POLLOUT, "POLLOUT"},       {POLLERR, "POLLERR"},
	        {POLLHUP, "POLLHUP"},       {POLLNVAL, "POLLNVAL"},
	        {POLLRDNORM, "POLLRDNORM"}, {POLLWRNORM, "POLLWRNORM"},
	        {POLLRDBAND, "POLLRDBAND"}, {POLLWRBAND, "POLLWRBAND"}};
	std::string out;
	for (const auto &[bit, name] : names)
		if ((events & bit) != 0) {
			if (!out.empty())
				out += '|';
			out += name;
		}
	return out.empty() ? "no events" : out;
}

void reset()
{
	world.input = {};
	world.input_fd = 10;
	world.read_at = 0;
	last_read_at = 0;
	world.files.clear();
	world.numbers.assign(standard_numbers, Number{no_file, false});
	world.events.clear();
	world.mallocs = 0;
	world.faults = 0;
	world.repeats = 0;
	world.closes.clear();
	world.capped = false;
	world.forever = false;
	report_size = 0;
	waited_file = no_file;
}

// A round of a slow descriptor may cost its call, two repeats of it at
// once (the judge's immediate_repeats), an fstat, an fcntl and a poll.
constexpr size_t calls_per_round = 6;

size_t call_cap()
{
	return world.cap_base + world.faults * world.cap_per_fault +
	       world.repeats * calls_per_round * (world.slow_rounds + 1);
}

Number *find(int fd)
{
	if (fd < 0 || fd >= static_cast<int>(world.numbers.size()))
		return nullptr;
	return &world.numbers[static_cast<size_t>(fd)];
}

File *file_of(int fd)
{
	Number *num = find(fd);
	return num == nullptr || !num->open ? nullptr : &world.files[num->file];
}

void start_calls(Choices &c)
{
	choices = &c;
	last_buffer = nullptr;
}

std::string_view reports()
{
	return {report_buf, report_size};
}

} // namespace sim