// libFuzzer target for the relay.  The real relay() runs in-process over
// simulated descriptors: its read, write, poll, close and fstat calls are
// wrapped at link time and answered from the fuzz input, which is read as
//   - a table of one to six entries, each a new pipe-like, socket-like or
//     file-like output, an earlier entry's descriptor again, the input
//     itself, or the -1 placeholder;
//   - the length and seed of the input stream;
//   - then one byte per call, deciding what that call returns: all, part,
//     nothing, EAGAIN, EINTR or a failure, as such a descriptor can.  Once
//     the bytes run out every call succeeds in full.
// Reports are caught by pointing stderr at a memory stream.  After every
// case the recorded calls are walked against what the relay must do, and
// these properties are checked; a violation names its property and aborts:
//   P1 an output never dropped got exactly the input, in order, and was
//      closed once at the end;
//   P2 a dropped output got a prefix of the input, was reported once per
//      listing with the right text, and was never written again;
//   P3 lock step: no output gets any of chunk i+1 before every live output
//      has all of chunk i, and the outputs take each chunk in table order;
//   P4 every write asks for at most 4096 bytes, and a chunk starts with one
//      write of the whole chunk to each output;
//   P5 the input is read to its end or its failure, the result is -1
//      exactly when a read failed for good, with "read: REASON" reported
//      once, and the input is closed only as a listed output, at the end;
//   P6 a regular-file output is dropped at its first short write; a socket
//      or terminal output gets the rest of the chunk;
//   P7 no crash, no sanitizer report, and no heap use by the relay.
#include "relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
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

namespace {

constexpr size_t chunk_size = 4096;
constexpr int input_fd = 10; // outputs are 11 and up

enum Kind { pipe_like, socket_like, file_like };
const char *const kind_names[] = {"pipe", "socket", "file"};

enum Call { READ, WRITE, POLL, CLOSE, FSTAT };
const char *const call_names[] = {"read", "write", "poll", "close", "fstat"};

struct Event {
	Call call;
	int fd;
	size_t offset = 0; // of a write, into the chunk last read
	size_t len = 0;
	long result = 0;
	int err = 0;
	short events = 0;
	size_t reported = 0; // bytes on stderr when the call was made
};

struct Descriptor {
	Kind kind;
	bool open = true;
	std::string got{}; // everything written to it
};

// The world the relay runs in for one case.
struct World {
	bool active = false;
	FuzzedDataProvider *schedule = nullptr;
	std::string input;
	size_t read_at = 0;
	const char *chunk = nullptr; // the buffer of the last read
	std::vector<Descriptor> fds; // by number; input_fd is the input
	std::vector<Event> events;
	// Inside a call, where the simulation itself allocates.
	bool simulating = false;
	size_t mallocs = 0; // made by the relay itself
} world;

char report_buf[1 << 16];
FILE *reports;     // stderr while the relay runs
FILE *real_stderr; // where violations go

size_t reported()
{
	return static_cast<size_t>(ftell(reports));
}

Descriptor *find(int fd)
{
	if (fd < input_fd || fd >= static_cast<int>(world.fds.size()))
		return nullptr;
	return &world.fds[fd];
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

// What a call does, by its schedule byte: the first range whose `upto`
// is at least the byte decides.  Byte 0, all that is left once the bytes
// run out, always succeeds in full.
enum Outcome { all, part, nothing, failure };
struct Range {
	uint8_t upto;
	Outcome outcome;
	int err;
};

// clang-format off
const Range read_ranges[] = {{0, all, 0}, {8, failure, EINTR},
	{20, failure, EAGAIN}, {22, failure, EIO}, {63, part, 0}, {255, all, 0}};
const Range poll_ranges[] = {{0, all, 0}, {6, failure, EINTR},
	{7, failure, ENOMEM}, {255, all, 0}};
// A pipe takes up to 4096 bytes whole or not at all.
const Range pipe_ranges[] = {{0, all, 0}, {8, failure, EAGAIN},
	{12, failure, EINTR}, {16, failure, EPIPE}, {255, all, 0}};
const Range socket_ranges[] = {{0, all, 0}, {10, failure, EAGAIN},
	{13, failure, EINTR}, {16, failure, EPIPE}, {17, nothing, 0},
	{95, part, 0}, {255, all, 0}};
const Range file_ranges[] = {{0, all, 0}, {3, failure, ENOSPC},
	{5, failure, EINTR}, {6, nothing, 0}, {63, part, 0}, {255, all, 0}};
// clang-format on

// The outcome of the next call, and how many of `n` bytes it moves.
const Range &next_outcome(std::span<const Range> ranges, size_t n,
                          size_t *moved)
{
	uint8_t b = world.schedule->ConsumeIntegral<uint8_t>();
	// Every table ends at 255, so some range always matches.
	auto r = std::find_if(ranges.begin(), ranges.end(),
	                      [b](const Range &c) { return b <= c.upto; });
	*moved = r->outcome == all       ? n
	         : r->outcome == nothing ? 0
	         : n > 1 ? 1 + static_cast<size_t>(b) * 131U % (n - 1)
	                 : n;
	return *r;
}

long sim_read(int fd, void *buf, size_t n)
{
	Event e{READ, fd, 0, n};
	e.reported = reported();
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return fail(e, EBADF);
	world.chunk = static_cast<const char *>(buf);
	size_t take = 0;
	const Range &r = next_outcome(
	        read_ranges, std::min(world.input.size() - world.read_at, n),
	        &take);
	if (r.outcome == failure)
		return fail(e, r.err);
	memcpy(buf, world.input.data() + world.read_at, take);
	world.read_at += take;
	return succeed(e, static_cast<long>(take));
}

long sim_write(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	Event e{WRITE, fd, static_cast<size_t>(p - world.chunk), n};
	e.reported = reported();
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return fail(e, EBADF);
	// The input, listed as an output, is a socket the relay reads and
	// writes.
	Kind k = fd == input_fd ? socket_like : d->kind;
	const std::span<const Range> ranges[] = {pipe_ranges, socket_ranges,
	                                         file_ranges};
	size_t took = 0;
	const Range &r = next_outcome(ranges[k], n, &took);
	if (r.outcome == failure)
		return fail(e, r.err);
	d->got.append(p, took);
	return succeed(e, static_cast<long>(took));
}

int sim_poll(std::span<pollfd> fds, int timeout)
{
	Event e{POLL, fds.size() == 1 ? fds[0].fd : -1};
	e.events = fds[0].events;
	e.len = timeout == -1 ? 0 : 1; // a time-out would mean a busy wait
	e.reported = reported();
	size_t unused = 0;
	const Range &r = next_outcome(poll_ranges, 0, &unused);
	if (r.outcome == failure)
		return static_cast<int>(fail(e, r.err));
	fds[0].revents = fds[0].events;
	return static_cast<int>(succeed(e, 1));
}

int sim_close(int fd)
{
	Event e{CLOSE, fd};
	e.reported = reported();
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return static_cast<int>(fail(e, EBADF));
	d->open = false;
	return static_cast<int>(succeed(e, 0));
}

int sim_fstat(int fd, struct stat *st)
{
	Event e{FSTAT, fd};
	e.reported = reported();
	Descriptor *d = find(fd);
	if (d == nullptr || !d->open)
		return static_cast<int>(fail(e, EBADF));
	const mode_t modes[] = {S_IFIFO, S_IFSOCK, S_IFREG};
	*st = {};
	st->st_mode = (fd == input_fd ? S_IFSOCK : modes[d->kind]) | 0600;
	return static_cast<int>(succeed(e, 0));
}

void malloc_hook(const volatile void * /*p*/, size_t /*size*/)
{
	if (world.active && !world.simulating)
		world.mallocs++;
}

void free_hook(const volatile void * /*p*/) {}

// Answer a call from the simulation while a case runs.
template <typename F> auto simulated(F call)
{
	world.simulating = true;
	auto r = call();
	world.simulating = false;
	return r;
}

} // namespace

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
	if (!world.active)
		return __real_read(fd, buf, n);
	return simulated([&] { return sim_read(fd, buf, n); });
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
	if (!world.active)
		return __real_write(fd, buf, n);
	return simulated([&] { return sim_write(fd, buf, n); });
}

int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
	if (!world.active)
		return __real_poll(fds, n, timeout);
	return simulated([&] { return sim_poll({fds, n}, timeout); });
}

int __wrap_close(int fd)
{
	if (!world.active)
		return __real_close(fd);
	return simulated([&] { return sim_close(fd); });
}

int __wrap_fstat(int fd, struct stat *st)
{
	if (!world.active)
		return __real_fstat(fd, st);
	return simulated([&] { return sim_fstat(fd, st); });
}

namespace {

// Walks the recorded calls against what the relay must do, building what
// each descriptor must have got and what stderr must say.
struct Walk {
	const std::vector<int> &table;
	size_t at = 0;
	std::string said{};              // what stderr must hold
	std::vector<std::string> want{}; // by descriptor number
	std::vector<bool> live{};        // by listing

	[[noreturn]] void violated(const char *property,
	                           const std::string &what)
	{
		fprintf(real_stderr, "%s violated: %s\ntable:", property,
		        what.c_str());
		for (int fd : table)
			fprintf(real_stderr, " %d(%s)", fd,
			        fd < input_fd ? "-"
			        : fd == input_fd
			                ? "input"
			                : kind_names[world.fds[fd].kind]);
		fprintf(real_stderr, "; input %zu bytes\n", world.input.size());
		for (size_t i = 0; i < world.events.size(); i++) {
			const Event &e = world.events[i];
			fprintf(real_stderr,
			        "%s %3zu %s(%d, off %zu, len %zu) = %ld %s\n",
			        i == at ? "->" : "  ", i, call_names[e.call],
			        e.fd, e.offset, e.len, e.result,
			        e.result == -1 ? strerror(e.err) : "");
		}
		fprintf(real_stderr, "stderr:\n%.*s",
		        static_cast<int>(reported()), report_buf);
		fflush(real_stderr);
		abort();
	}

	[[nodiscard]] const Event *peek() const
	{
		return at < world.events.size() ? &world.events[at] : nullptr;
	}

	[[nodiscard]] bool listed_live(int fd) const
	{
		for (size_t i = 0; i < table.size(); i++)
			if (live[i] && table[i] == fd)
				return true;
		return false;
	}

	// The property that an unexpected call `e` breaks, where `otherwise`
	// is the one at stake in what was expected.
	[[nodiscard]] const char *broken_by(const Event *e,
	                                    const char *otherwise) const
	{
		if (e != nullptr && e->call == CLOSE && e->fd == input_fd)
			return "P5";
		if (e != nullptr && (e->call == WRITE || e->call == CLOSE) &&
		    !listed_live(e->fd))
			return "P2"; // written or closed again after its drop
		return otherwise;
	}

	static std::string describe(const Event *e)
	{
		if (e == nullptr)
			return "no call at all";
		return std::string(call_names[e->call]) + " of fd " +
		       std::to_string(e->fd);
	}

	// Take the next call, which must be `call` of `fd`.
	const Event &expect(Call call, int fd, const char *property,
	                    const std::string &what)
	{
		const Event *e = peek();
		if (e == nullptr || e->call != call || e->fd != fd)
			violated(broken_by(e, property),
			         what + ", not " + describe(e));
		at++;
		return *e;
	}

	// The calls of a wait for `fd`: polls until one succeeds.  Returns 0,
	// or the errno of the poll that failed.
	int wait(int fd, const char *property, short events)
	{
		const std::string what = "EAGAIN on fd " + std::to_string(fd) +
		                         " must be followed by a poll of it";
		for (;;) {
			const Event &e = expect(POLL, fd, property, what);
			if (e.events != events)
				violated(property,
				         what + " for the right event");
			if (e.len != 0)
				violated("P7", "poll with a time-out spins");
			if (e.result == 1)
				return 0;
			if (e.err != EINTR)
				return e.err;
		}
	}

	// The next write of listing i, which has `done` of `n` bytes so far.
	const Event &expect_write(size_t i, size_t done, size_t n)
	{
		const int fd = table[i];
		const Event *e = peek();
		if (done > 0 && e != nullptr && e->call == CLOSE && e->fd == fd)
			violated("P6",
			         "a short write dropped " +
			                 std::string(kind_names[kind_of(fd)]) +
			                 " fd " + std::to_string(fd));
		expect(WRITE, fd, done == 0 ? "P3" : "P6",
		       "fd " + std::to_string(fd) + " (listing " +
		               std::to_string(i) + ") must get " +
		               (done == 0 ? "the chunk" : "the rest of it") +
		               " now");
		if (e->len > chunk_size)
			violated("P4", "a write asks for more than 4096 bytes");
		if (e->offset != done || e->len != n - done)
			violated("P4", "fd " + std::to_string(fd) +
			                       " must be written from offset " +
			                       std::to_string(done) + " for " +
			                       std::to_string(n - done) +
			                       " bytes");
		return *e;
	}

	static Kind kind_of(int fd)
	{
		return fd == input_fd ? socket_like : world.fds[fd].kind;
	}

	static std::string failed(int cause)
	{
		return std::string("write - closing fd: ") + strerror(cause);
	}

	static std::string short_of(size_t done, size_t n)
	{
		return "Could not write all data: wrote " +
		       std::to_string(done) + " of " + std::to_string(n) +
		       " bytes";
	}

	// One chunk's writes to the listing at table[i].  Returns whether the
	// listing stays live.
	bool send(size_t i, const std::string &chunk)
	{
		const int fd = table[i];
		const size_t n = chunk.size();
		size_t done = 0;
		for (;;) {
			const Event &e = expect_write(i, done, n);
			if (e.result == -1 && e.err == EAGAIN) {
				int cause = wait(fd, "P1", POLLOUT);
				if (cause != 0)
					return drop(failed(cause), i, "P2");
				continue;
			}
			if (e.result == -1)
				return drop(failed(e.err), i, "P2");
			auto took = static_cast<size_t>(e.result);
			want[fd] += chunk.substr(done, took);
			done += took;
			if (done == n)
				return true;
			if (took == 0)
				return drop(short_of(done, n), i, "P2");
			if (done == took &&
			    (expect(FSTAT, fd, "P6",
			            "a first short write must ask what fd " +
			                    std::to_string(fd) + " is"),
			     kind_of(fd) == file_like))
				return drop(short_of(done, n), i, "P6");
		}
	}

	// Expect the report and the close of the listing at table[i];
	// `property` is the one broken if the relay writes on to it instead.
	bool drop(const std::string &report, size_t i, const char *property)
	{
		const int fd = table[i];
		said += report + "\n";
		if (fd == input_fd)
			return false; // left open: it is still the input
		const Event *e = peek();
		if (e != nullptr && e->call == WRITE && e->fd == fd)
			violated(property, "dropped fd " + std::to_string(fd) +
			                           " written again");
		const Event &c = expect(CLOSE, fd, "P2",
		                        "dropped fd " + std::to_string(fd) +
		                                " must be closed now");
		if (c.reported < said.size())
			violated("P2", "fd " + std::to_string(fd) +
			                       " closed before its report");
		return false;
	}

	// The calls of one read of the input, repeated as it must be.
	// Returns the bytes read, 0 at the end, or -1 after a failure.
	long next_read()
	{
		for (;;) {
			const Event &e = expect(READ, input_fd, "P5",
			                        "the input must be read next");
			if (e.len != chunk_size)
				violated("P4",
				         "a read must ask for 4096 bytes");
			if (e.result != -1)
				return e.result;
			int cause = e.err;
			if (cause == EINTR)
				continue;
			if (cause == EAGAIN &&
			    (cause = wait(input_fd, "P5", POLLIN)) == 0)
				continue;
			said += std::string("read: ") + strerror(cause) + "\n";
			return -1;
		}
	}

	// Returns the relay's expected result.
	int run()
	{
		live.resize(table.size());
		for (size_t i = 0; i < table.size(); i++)
			live[i] = table[i] != -1;
		size_t read_at = 0;
		long n;
		while ((n = next_read()) > 0) {
			std::string chunk = world.input.substr(read_at, n);
			read_at += n;
			for (size_t i = 0; i < table.size(); i++)
				if (live[i])
					live[i] = send(i, chunk);
		}
		for (size_t i = 0; i < table.size(); i++)
			if (live[i] &&
			    expect(CLOSE, table[i], "P1",
			           "live fd " + std::to_string(table[i]) +
			                   " must be closed at the end")
			                    .reported < said.size())
				violated("P5", "outputs closed before the read "
				               "failure was reported");
		if (at != world.events.size())
			violated(broken_by(peek(), "P5"),
			         "nothing may follow the final closes, but " +
			                 describe(peek()) + " did");
		return n == -1 ? -1 : 0;
	}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	__sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
	reports = fmemopen(report_buf, sizeof report_buf, "w");
	setvbuf(reports, nullptr, _IONBF, 0);
	fwide(reports, -1); // as the tool's main() does for perror
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider fdp(data, size);
	world = World{};
	world.fds.resize(input_fd + 1, Descriptor{socket_like});
	std::vector<int> table;
	size_t entries = fdp.ConsumeIntegralInRange<size_t>(1, 6);
	for (size_t i = 0; i < entries; i++) {
		int choice = fdp.ConsumeIntegralInRange(0, 5);
		if (choice <= 2) {
			table.push_back(static_cast<int>(world.fds.size()));
			world.fds.push_back({static_cast<Kind>(choice)});
		} else if (choice == 3 && !table.empty()) {
			table.push_back(
			        table[fdp.ConsumeIntegralInRange<size_t>(
			                0, table.size() - 1)]);
		} else if (choice == 4) {
			table.push_back(input_fd);
		} else {
			table.push_back(-1);
		}
	}
	size_t length = fdp.ConsumeIntegralInRange<size_t>(0, 5 * chunk_size);
	uint8_t seed = fdp.ConsumeIntegral<uint8_t>();
	for (size_t i = 0; i < length; i++)
		world.input += static_cast<char>(i * 7 + i / 251 + seed);
	world.schedule = &fdp;

	rewind(reports);
	std::vector<int> entries_given = table;
	real_stderr = stderr;
	stderr = reports;
	world.active = true;
	int result = relay(input_fd, entries_given);
	world.active = false;
	stderr = real_stderr;

	Walk walk{table};
	walk.want.resize(world.fds.size());
	int want_result = walk.run();
	if (world.mallocs != 0)
		walk.violated("P7", "the relay allocated");
	if (result != want_result)
		walk.violated("P5", "relay returned " + std::to_string(result));
	if (std::string(report_buf, reported()) != walk.said)
		walk.violated("P2", "stderr should be:\n" + walk.said);
	for (size_t fd = input_fd; fd < world.fds.size(); fd++)
		if (world.fds[fd].got != walk.want[fd])
			walk.violated(
			        "P1",
			        "fd " + std::to_string(fd) + " got " +
			                std::to_string(
			                        world.fds[fd].got.size()) +
			                " bytes, want " +
			                std::to_string(walk.want[fd].size()));
	return 0;
}
