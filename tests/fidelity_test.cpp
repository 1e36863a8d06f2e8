// The simulation the explorer and the fuzzer run the relay over, held to
// the kernel: each row makes a real descriptor of a kind and in a state
// the model has (a pipe, sockets, a terminal, a regular file, character
// devices; healthy, full, nearly full, its reader gone or shut down, at a
// size limit, interrupted while it waits), and the same file in the
// simulation, and asks both the same calls: fstat's kind, fcntl's flags,
// poll's events (with no time-out to wait), one write (or, for an input,
// one read) and poll again.  Each row names the answer its call shows on
// the kernel, which the simulation is asked for: every answer a kind's
// write table or the read table offers must be shown by a row, or listed
// below with why no row shows it, so a model that lacks an answer fails
// its row.  Every answer must be the same, but
// where the row names what the model lacks: those answers are printed,
// not compared, so that the list of what the simulation does not answer
// is this test's output.
#include "ends.hpp"
#include "fixture.hpp"
#include "relay_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// What a descriptor answered to the probes.
struct Answers {
	mode_t kind = 0;     // fstat's S_IFMT
	int flags = 0;       // fcntl(F_GETFL): access mode and O_NONBLOCK
	short events = 0;    // poll, asked for everything a relay may ask
	long wrote = 0;      // write of one chunk: bytes, or -1
	int write_error = 0; // its errno
	short after = 0;     // poll again after it
};

std::string describe(const Answers &a)
{
	return "fstat " + std::to_string(a.kind >> 12) + ", flags " +
	       std::to_string(a.flags) + ", poll " +
	       sim::event_names(a.events) + ", write or read " +
	       std::to_string(a.wrote) +
	       (a.wrote == -1
	                ? std::string(" ") + strerrorname_np(a.write_error)
	                : "") +
	       ", poll after " + sim::event_names(a.after);
}

constexpr short asked = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLPRI;
constexpr size_t chunk = 4096;

short poll_now(int fd)
{
	pollfd p = {fd, asked, 0};
	return poll(&p, 1, 0) == 1 ? p.revents : short{0};
}

void on_alarm(int /*sig*/) {}

// A signal 50 ms into the next write or read, which a descriptor with no
// room or no data keeps waiting that long: a handler installed without
// SA_RESTART makes Linux fail the call with EINTR, as a stop does a
// socket's with a send time-out.
struct sigaction interrupt_next_call()
{
	struct sigaction was = {};
	struct sigaction act = {};
	act.sa_handler = on_alarm;
	sigaction(SIGALRM, &act, &was);
	itimerval in = {{0, 0}, {0, 50000}};
	setitimer(ITIMER_REAL, &in, nullptr);
	return was;
}

void stop_interrupting(const struct sigaction &was)
{
	itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &was, nullptr);
}

enum class Call : bool { write, read };

// What a descriptor shows the relay: its kind, its flags, what poll says
// before and after, and the answer of one write of a chunk (or, for an
// input, one read).
Answers probe(int fd, bool interrupted = false, Call call = Call::write)
{
	Answers a;
	struct stat st = {};
	if (fstat(fd, &st) == 0)
		a.kind = st.st_mode & S_IFMT;
	a.flags = fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK);
	a.events = poll_now(fd);
	static const char out[chunk] = {};
	char in[chunk];
	struct sigaction was = {};
	if (interrupted)
		was = interrupt_next_call();
	a.wrote = call == Call::read ? read(fd, in, sizeof in)
	                             : write(fd, out, sizeof out);
	a.write_error = a.wrote == -1 ? errno : 0;
	if (interrupted)
		stop_interrupting(was);
	a.after = poll_now(fd);
	return a;
}

// What answer `a` of a kind's table looks like to the relay, as one
// answer of a class: what it moved (all, part or none of a chunk) or the
// error it gave, and whether it lost the reader (EPIPE from then on) or
// deafened it (never writable from then on).  A lasting EAGAIN or EINTR
// is the same answer as a single one; the kernel gives it as long as a
// file stays full.
std::string answer_class(const sim::Answer &a)
{
	switch (a.outcome) {
	case sim::all:
		return "all";
	case sim::part:
		return "part";
	case sim::nothing:
		return "nothing";
	case sim::leaves:
		return std::string("leaves with ") + strerrorname_np(a.err);
	case sim::deafens:
		return "deafens";
	case sim::failure:
	case sim::repeats:
		break;
	}
	return strerrorname_np(a.err);
}

// The simulation answers each write or read with the answer the row asks
// for (`wanted`, where the file's state leaves the call to a choice), and
// each poll with `wanted_poll`, in full unless a test asks otherwise.
sim::Answer wanted{sim::all, 0, 0};
sim::Answer wanted_poll{sim::all, 0, 0};

// Its files are never pending, so every answer is offered.
sim::Answer scripted(sim::Choices & /*c*/, std::span<const sim::Range> ranges,
                     const sim::File &f, size_t n, size_t /*first*/)
{
	const sim::Answer &want =
	        ranges.data() == sim::poll_ranges.data() ? wanted_poll : wanted;
	for (size_t i = 0; i < sim::answer_count(ranges, f, n); i++) {
		sim::Answer a = sim::nth_answer(ranges, i, f, n);
		if (a.outcome == want.outcome && a.err == want.err)
			return a;
	}
	ADD_FAILURE() << "the model has no answer \"" << answer_class(want)
	              << "\" to a call on a " << sim::kind_name(f.kind);
	return sim::nth_answer(ranges, 0, f, n);
}

size_t no_choice(sim::Choices & /*c*/, sim::What /*w*/, size_t /*n*/)
{
	return 0;
}

// The same probes of `file`, at number 3, in the simulation.
Answers simulated(const sim::File &file, sim::Answer write_answer)
{
	sim::reset();
	sim::world.cap_base = 1000;
	sim::world.files.push_back(sim::File{sim::Kind::pipe}); // the input
	sim::world.files.push_back(file);
	sim::world.numbers[3] = {1};
	wanted = write_answer;
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	Answers a = probe(3);
	sim::end();
	return a;
}

// What a row leaves unchecked, as the model does not answer it: `events`
// is the poll before the write, `after` the one after it, `written` the
// write and the poll after it.
enum Unchecked : unsigned {
	none = 0,
	flags = 1,
	written = 2,
	events = 4,
	after = 8,
};

struct Row {
	const char *name;
	std::function<int()> make; // the real descriptor, in its state
	sim::File file;            // the model's
	// The answer of the kernel's write, of the model's table: asked of
	// the model where its file's state leaves the write to a choice.
	sim::Answer write{sim::all, 0, 0};
	unsigned unchecked = none;
	bool interrupted = false;    // a signal comes while the write waits
	const char *lacks = nullptr; // what the model does not answer, and why
};

// The other ends of the rows' descriptors, held open while they are
// probed.
std::vector<int> peers;

// The tool's end of `e`, whose other end has gone.
int peer_gone(Ends e)
{
	close(e.test);
	return e.tool;
}

int keep_peer(Ends e)
{
	peers.push_back(e.test);
	return e.tool;
}

sim::File model(sim::Kind k, bool nonblocking = false)
{
	sim::File f{k};
	f.nonblocking = nonblocking;
	return f;
}

sim::File full(sim::Kind k, bool nonblocking = true)
{
	sim::File f = model(k, nonblocking);
	f.slow = sim::default_slow_rounds;
	return f;
}

sim::File gone(sim::Kind k)
{
	sim::File f = model(k);
	f.gone = true;
	return f;
}

// Fills a descriptor until it answers EAGAIN (a non-blocking one, or a
// socket with a send time-out).
int filled(int fd, bool nonblocking = true)
{
	if (nonblocking)
		set_nonblock(fd);
	static const char bytes[chunk] = {};
	while (write(fd, bytes, sizeof bytes) > 0) {
	}
	return fd;
}

// A socket whose peer has sent something, so it is readable, as the
// model's sockets and terminals always are.
Ends spoken_to(Ends e)
{
	write_all(e.test, "x");
	return e;
}

int with_send_timeout(int fd)
{
	timeval t = {0, 10000};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
	return fd;
}

int opened(const char *path, int flags)
{
	return open(path, flags | O_CLOEXEC, 0600);
}

std::string no_block_device; // why, where none can be had

// A loop device over two chunks of zeros, at `offset`; -1 where none can
// be had (an unprivileged build).
int block_device_at(off_t offset)
{
	int backing = temp_file(std::string(2 * chunk, '\0'));
	Loop loop = loop_over(backing);
	close(backing);
	no_block_device = loop.why_not;
	if (loop.fd == -1)
		return -1;
	// Opened to write only, as `3>/dev/sdb` opens it.
	peers.push_back(loop.fd);
	const std::string path = "/proc/self/fd/" + std::to_string(loop.fd);
	int fd = opened(path.c_str(), O_WRONLY);
	lseek(fd, offset, SEEK_SET);
	return fd;
}

// A non-blocking pty master whose terminal has closed, the terminal left
// cooked or raw (hung_up_pty, tests/ends.cpp), and in the model.
int master_hung_up(bool raw)
{
	const int fd = hung_up_pty(raw).master;
	set_nonblock(fd);
	return fd;
}

// A hung-up raw master is full once a write still finds no room after
// the terminal has had time to take what the master holds (the kernel
// hands it over later, from a work queue, making room again at first).
int filled_to_stay(int fd)
{
	static const char bytes[chunk] = {};
	do {
		filled(fd);
		usleep(20000);
	} while (write(fd, bytes, sizeof bytes) > 0);
	return fd;
}

sim::File hanging_up(sim::File f)
{
	f.hangs_up = true;
	return f;
}

sim::File at_end(sim::File f)
{
	f.at_end = true;
	return f;
}

// Back to blocking, once filled.
int blocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// A send time-out that outlasts the signal that interrupts the write.
int with_long_send_timeout(int fd)
{
	timeval t = {5, 0};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
	return fd;
}

// The tool's end of `e`, full (`fill` it), then given back `room` bytes
// by its reader, and a moment for the kernel to see them read.
int nearly_full(Ends e, size_t room, int (*fill)(int))
{
	fill(keep_peer(e));
	char bytes[chunk];
	for (size_t got = 0; got < room;) {
		ssize_t n = read(e.test, bytes, std::min(room - got, chunk));
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	usleep(20000);
	return e.tool;
}

int fill_nonblocking(int fd)
{
	return filled(fd);
}

// A TCP connection whose peer closed with a byte it never read, so that
// it reset the connection.
int reset_by_peer()
{
	Ends e = tcp_loopback();
	write_all(e.tool, "x");
	usleep(20000);
	close(e.test);
	usleep(20000);
	return e.tool;
}

// A regular file at `offset`, where the file size limit is `limit`:
// RLIMIT_FSIZE, lowered until the row is probed (SIGXFSZ ignored).
rlimit saved_fsize{};
bool fsize_limited = false;

int file_at_limit(off_t offset, rlim_t limit)
{
	signal(SIGXFSZ, SIG_IGN);
	int fd = opened("/tmp", O_TMPFILE | O_WRONLY);
	lseek(fd, offset, SEEK_SET);
	getrlimit(RLIMIT_FSIZE, &saved_fsize);
	rlimit lowered = saved_fsize;
	lowered.rlim_cur = std::min(limit, saved_fsize.rlim_max);
	fsize_limited = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
	return fd;
}

void restore_fsize()
{
	if (fsize_limited)
		setrlimit(RLIMIT_FSIZE, &saved_fsize);
	fsize_limited = false;
}

constexpr sim::Answer all{sim::all, 0, 0};
constexpr sim::Answer part{sim::part, 0, 0};
constexpr sim::Answer eagain{sim::failure, EAGAIN, 0};
constexpr sim::Answer eintr{sim::failure, EINTR, 0};

// A socket shut down for writing on its own end (by the tool's parent,
// or another holder of it), `filled` first or not.
int shut_for_writing(bool filled_first)
{
	Ends e = spoken_to(unix_stream());
	if (filled_first)
		filled(e.tool);
	shutdown(e.tool, SHUT_WR);
	return keep_peer(e);
}

// A FIFO opened to read and write, as `3<>fifo` opens it: its own reader.
int fifo_read_write()
{
	const std::string path = temp_path("fifo");
	if (mkfifo(path.c_str(), 0600) == -1)
		return -1;
	int fd = opened(path.c_str(), O_RDWR);
	unlink(path.c_str());
	return fd;
}

constexpr const char *interrupted_lacks =
        "the model answers EINTR whatever room its file has, where Linux "
        "gives it only to a write waiting for room, so its polls say no "
        "POLLOUT";
constexpr const char *nearly_full_lacks =
        "Linux's poll says a nearly full socket or terminal is not "
        "writable while a write still takes what fits; the model's takes "
        "part of a chunk with POLLOUT said";

const Row rows[] = {
        {"pipe", [] { return keep_peer(output_pipe()); },
         model(sim::Kind::pipe)},
        {"pipe_nonblocking",
         [] {
	         int fd = keep_peer(output_pipe());
	         set_nonblock(fd);
	         return fd;
         },
         model(sim::Kind::pipe, true)},
        {"pipe_full", [] { return filled(keep_peer(output_pipe())); },
         full(sim::Kind::pipe), eagain},
        {"pipe_full_interrupted",
         [] { return blocking(filled(keep_peer(output_pipe()))); },
         model(sim::Kind::pipe), eintr, events | after, true,
         interrupted_lacks},
        {"pipe_reader_gone",
         [] { return peer_gone(output_pipe()); },
         gone(sim::Kind::pipe),
         {sim::leaves, EPIPE, 0}},
        {"unix_stream",
         [] { return keep_peer(spoken_to(socket_pair(SOCK_STREAM))); },
         model(sim::Kind::socket)},
        {"unix_stream_full",
         [] { return filled(keep_peer(spoken_to(unix_stream()))); },
         full(sim::Kind::socket), eagain},
        {"unix_stream_nearly_full",
         [] {
	         return nearly_full(spoken_to(unix_stream()), chunk,
	                            fill_nonblocking);
         },
         model(sim::Kind::socket, true), part, events | after, false,
         nearly_full_lacks},
        {"unix_stream_full_with_send_timeout",
         [] {
	         Ends e = spoken_to(unix_stream());
	         return filled(with_send_timeout(keep_peer(e)), false);
         },
         full(sim::Kind::socket, false), eagain},
        {"unix_stream_full_with_send_timeout_interrupted",
         [] {
	         Ends e = spoken_to(unix_stream());
	         int fd = filled(with_send_timeout(keep_peer(e)), false);
	         return with_long_send_timeout(fd);
         },
         model(sim::Kind::socket), eintr, events | after, true,
         interrupted_lacks},
        {"unix_stream_peer_closed",
         [] { return peer_gone(socket_pair(SOCK_STREAM)); },
         gone(sim::Kind::socket),
         {sim::leaves, EPIPE, 0}},
        {"unix_stream_full_peer_shut_reading",
         [] {
	         Ends e = spoken_to(unix_stream());
	         filled(keep_peer(e));
	         shutdown(e.test, SHUT_RD);
	         return e.tool;
         },
         [] {
	         sim::File f = model(sim::Kind::socket, true);
	         f.deaf = true;
	         return f;
         }(),
         {sim::deafens, EAGAIN, 0}},
        {"unix_datagram",
         [] { return keep_peer(spoken_to(socket_pair(SOCK_DGRAM))); },
         model(sim::Kind::socket)},
        {"unix_datagram_peer_closed",
         [] { return peer_gone(socket_pair(SOCK_DGRAM)); },
         gone(sim::Kind::socket),
         {sim::all, 0, 0},
         written | events,
         false,
         "a datagram socket whose peer has gone stays writable to poll "
         "and fails a write with ECONNREFUSED, where the model's sockets "
         "are streams (EPIPE, POLLHUP); the relay drops it alike"},
        {"tcp", [] { return keep_peer(spoken_to(tcp_loopback())); },
         model(sim::Kind::socket)},
        {"tcp_full",
         [] { return filled(keep_peer(spoken_to(tcp_loopback()))); },
         full(sim::Kind::socket), eagain},
        {"tcp_reset_by_peer",
         reset_by_peer,
         model(sim::Kind::socket),
         {sim::failure, ECONNRESET, 0},
         events | after,
         false,
         "the model's reset comes with the write that meets it; Linux's "
         "poll says POLLERR and POLLHUP once the reset has come"},
        {"terminal", [] { return keep_peer(spoken_to(raw_pty())); },
         model(sim::Kind::terminal)},
        {"terminal_full",
         [] { return filled_to_stay(keep_peer(spoken_to(raw_pty()))); },
         full(sim::Kind::terminal), eagain},
        {"terminal_nearly_full",
         [] { return nearly_full(spoken_to(raw_pty()), 1, filled_to_stay); },
         model(sim::Kind::terminal, true), part, events | after, false,
         nearly_full_lacks},
        {"terminal_full_interrupted",
         [] {
	         return blocking(
	                 filled_to_stay(keep_peer(spoken_to(raw_pty()))));
         },
         model(sim::Kind::terminal), eintr, events | after, true,
         interrupted_lacks},
        {"terminal_hung_up",
         [] { return peer_gone(raw_pty()); },
         gone(sim::Kind::terminal),
         {sim::leaves, EIO, 0}},
        {"pty_master_hung_up", [] { return master_hung_up(true); },
         hanging_up(model(sim::Kind::terminal, true))},
        {"pty_master_hung_up_full",
         [] { return filled_to_stay(master_hung_up(true)); },
         hanging_up(full(sim::Kind::terminal)), eagain},
        {"file", [] { return opened("/tmp", O_TMPFILE | O_WRONLY); },
         model(sim::Kind::file)},
        {"file_nonblocking",
         [] { return opened("/tmp", O_TMPFILE | O_WRONLY | O_NONBLOCK); },
         model(sim::Kind::file, true)},
        {"file_near_its_size_limit",
         [] { return file_at_limit(2 * chunk - 100, 2 * chunk); },
         model(sim::Kind::file), part},
        {"file_at_its_size_limit",
         [] { return file_at_limit(2 * chunk, 2 * chunk); },
         model(sim::Kind::file),
         {sim::failure, EFBIG, 0}},
        {"unix_stream_shut_for_writing",
         [] { return shut_for_writing(false); },
         gone(sim::Kind::socket),
         {sim::leaves, EPIPE, 0},
         events | after,
         false,
         "a socket shut down for writing on its own end says POLLOUT "
         "with no POLLHUP and fails every write with EPIPE; the model's "
         "gone socket says POLLHUP too: a relay polls only after EAGAIN, "
         "which such a socket never gives, and drops it at its EPIPE"},
        {"unix_stream_full_shut_for_writing",
         [] { return shut_for_writing(true); },
         [] {
	         sim::File f = model(sim::Kind::socket, true);
	         f.deaf = true;
	         return f;
         }(),
         {sim::deafens, EAGAIN, 0}},
        {"fifo_open_to_read_and_write", fifo_read_write, model(sim::Kind::pipe),
         all, flags | after, false,
         "a FIFO opened to read and write is its own reader: open "
         "O_RDWR, readable once written, never EPIPE; the model's pipes "
         "are write-only ends, and its sockets and terminals stand for "
         "an output that is readable"},
        {"proc_file_refusing_a_chunk",
         [] { return opened("/proc/self/oom_score_adj", O_WRONLY); },
         model(sim::Kind::file),
         {sim::failure, EINVAL, 0}},
        {"dev_null",
         [] { return opened("/dev/null", O_WRONLY); },
         model(sim::Kind::terminal),
         {sim::all, 0, 0},
         flags,
         false,
         "a character device opened to write only: the model's are "
         "terminals, open to read and write"},
        {"dev_full",
         [] { return opened("/dev/full", O_WRONLY); },
         model(sim::Kind::terminal),
         {sim::all, 0, 0},
         flags | written,
         false,
         "a character device that fails every write with ENOSPC: the "
         "model's terminals fail with EIO once hung up; the relay drops "
         "either alike"},
        {"block_device", [] { return block_device_at(0); },
         model(sim::Kind::block)},
        {"block_device_near_its_end",
         [] { return block_device_at(2 * chunk - 100); },
         model(sim::Kind::block), part},
        {"block_device_at_its_end",
         [] { return block_device_at(2 * chunk); },
         at_end(model(sim::Kind::block)),
         {sim::failure, ENOSPC, 0}},
};

// Every answer the same, but those a row leaves unchecked, as the model
// lacks them: the row's name, what it lacks and both sets of answers
// are then printed.
void expect_alike(const Answers &real, const Answers &sim, const char *name,
                  unsigned unchecked, const char *lacks, long whole,
                  bool part_of_it)
{
	const std::string both = "\n  kernel: " + describe(real) +
	                         "\n  model:  " + describe(sim);
	if (lacks != nullptr)
		printf("not modelled: %s: %s%s\n", name, lacks, both.c_str());
	EXPECT_EQ(sim.kind, real.kind) << both;
	if ((unchecked & events) == 0) {
		EXPECT_EQ(sim.events, real.events) << both;
	}
	if ((unchecked & flags) == 0) {
		EXPECT_EQ(sim.flags, real.flags) << both;
	}
	if ((unchecked & written) == 0) {
		// Part of what was asked for or there is part of it, however
		// much: the model offers 1, n/2 and n-1.
		const bool both_part = part_of_it && sim.wrote > 0 &&
		                       real.wrote > 0 && sim.wrote < whole &&
		                       real.wrote < whole;
		if (!both_part) {
			EXPECT_EQ(sim.wrote, real.wrote) << both;
		}
		EXPECT_EQ(sim.write_error, real.write_error) << both;
	}
	if ((unchecked & (written | after)) == 0) {
		EXPECT_EQ(sim.after, real.after) << both;
	}
}

// Whether the kernel's write showed answer `a`.  A reader that left
// fails the write with the kind's error; one that deafened leaves a
// socket that fails it with EPIPE and never polls writable.
bool shows(const Answers &real, const sim::Answer &a)
{
	switch (a.outcome) {
	case sim::all:
		return real.wrote == long{chunk};
	case sim::part:
		return real.wrote > 0 && real.wrote < long{chunk};
	case sim::nothing:
		return real.wrote == 0;
	case sim::deafens:
		return real.wrote == -1 && real.write_error == EPIPE &&
		       (real.after & POLLOUT) == 0;
	case sim::leaves:
	case sim::failure:
	case sim::repeats:
		break;
	}
	return real.wrote == -1 && real.write_error == a.err;
}

void PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

class Fidelity : public testing::TestWithParam<Row> {};

TEST_P(Fidelity, SimulationAnswersAsTheKernel)
{
	const Row &row = GetParam();
	signal(SIGPIPE, SIG_IGN);
	const int fd = row.make();
	if (fd == -1 && !no_block_device.empty())
		GTEST_SKIP()
		        << "no loop device to be had here: " << no_block_device;
	ASSERT_GE(fd, 0) << strerror(errno);
	const Answers real = probe(fd, row.interrupted);
	restore_fsize();
	ioctl(fd, LOOP_CLR_FD, 0); // of a loop device; fails on any other
	close(fd);
	for (int peer : peers)
		close(peer);
	peers.clear();
	if ((row.unchecked & written) == 0) {
		EXPECT_TRUE(shows(real, row.write))
		        << "the kernel's write did not show the row's answer, "
		        << answer_class(row.write) << ": " << describe(real);
	}
	expect_alike(real, simulated(row.file, row.write), row.name,
	             row.unchecked, row.lacks, long{chunk},
	             row.write.outcome == sim::part);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fidelity, testing::ValuesIn(rows),
                         [](const auto &info) { return info.param.name; });

// The answers a kind's table offers that no row shows on the kernel,
// each with why.
struct Unshown {
	sim::Kind kind;
	const char *answer; // its answer_class()
	const char *why;
};

const Unshown unshown[] = {
        {sim::Kind::socket, "nothing",
         "no Linux stream socket takes nothing of a write without an "
         "error; offered as the worst a relay could be told"},
        {sim::Kind::file, "nothing",
         "no Linux file system takes nothing of a write without an error; "
         "offered as the worst a relay could be told"},
        {sim::Kind::file, "ENOSPC",
         "a full file system, which a test cannot make unprivileged; the "
         "block device at its end and /dev/full show the errno"},
        {sim::Kind::file, "EINTR",
         "a local file system's write is never interrupted; an NFS or "
         "FUSE one's can be"},
        {sim::Kind::block, "EIO", "a failing disk"},
        {sim::Kind::block, "EINTR",
         "a block device's write is not interrupted by a signal"},
};

// Every answer a kind's table offers, to a non-blocking file of that kind
// or a blocking one, is shown on the kernel by a row of that kind, or
// listed as unshown with why; and nothing is listed that a row shows or
// the table does not offer.  A table that lost an answer leaves its row
// asking for what the model lacks, which fails that row.
TEST(Fidelity, EveryAnswerATableOffersIsShownOnTheKernel)
{
	for (int k = 0; k <= static_cast<int>(sim::Kind::block); k++) {
		const auto kind = static_cast<sim::Kind>(k);
		std::vector<std::string> offered;
		for (bool nonblocking : {false, true}) {
			sim::File f{kind};
			f.nonblocking = nonblocking;
			const auto writes = sim::traits(kind).writes;
			for (size_t i = 0;
			     i < sim::answer_count(writes, f, chunk); i++)
				offered.push_back(answer_class(
				        sim::nth_answer(writes, i, f, chunk)));
		}
		for (const std::string &answer : offered) {
			bool shown = false;
			for (const Row &row : rows)
				shown = shown ||
				        (row.file.kind == kind &&
				         (row.unchecked & written) == 0 &&
				         answer_class(row.write) == answer);
			bool listed = false;
			for (const Unshown &u : unshown)
				listed = listed ||
				         (u.kind == kind && answer == u.answer);
			EXPECT_TRUE(shown != listed)
			        << sim::kind_name(kind) << "'s " << answer
			        << (shown ? " is shown by a row and listed"
			                  : " is neither shown by a row nor "
			                    "listed as unshown");
		}
		for (const Unshown &u : unshown)
			EXPECT_TRUE(u.kind != kind ||
			            std::find(offered.begin(), offered.end(),
			                      u.answer) != offered.end())
			        << sim::kind_name(kind) << "'s " << u.answer
			        << " is listed, but its table does not offer "
			           "it";
	}
}

// A poll set whose first entry has a negative number, beside a writable
// pipe: Linux ignores that entry (its revents 0, not counted) and answers
// for the rest, and so must the model, which a relay polling a set with
// a placeholder in it relies on.
struct SetAnswer {
	int ready;
	short placeholder, output;
};

SetAnswer poll_set(int fd)
{
	pollfd set[2] = {{-1, POLLOUT, 0}, {fd, POLLOUT, 0}};
	const int ready = poll(set, 2, 0);
	return {ready, set[0].revents, set[1].revents};
}

TEST(PollSet, NegativeNumberIgnoredAsByTheKernel)
{
	Ends e = output_pipe();
	const SetAnswer real = poll_set(e.tool);
	close(e.tool);
	close(e.test);

	sim::reset();
	sim::world.cap_base = 1000;
	sim::world.files.push_back(sim::File{sim::Kind::pipe}); // the input
	sim::world.files.push_back(sim::File{sim::Kind::pipe});
	sim::world.numbers[3] = {1};
	wanted = {sim::all, 0, 0};
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	const SetAnswer model = poll_set(3);
	sim::end();
	EXPECT_EQ(real.ready, 1);
	EXPECT_EQ(model.ready, real.ready);
	EXPECT_EQ(model.placeholder, real.placeholder);
	EXPECT_EQ(model.output, real.output);
}

// Poll's own answers, on the kernel and in the model, of an input pipe
// that is empty: interrupted while it waits with no time-out (a signal
// without SA_RESTART), or its writer gone (POLLHUP).  The model's other
// answer, ENOMEM, the kernel gives only when it cannot allocate the
// poll's table, which no test can make.
struct PollAnswer {
	int result;
	int err;
	short revents;
};

PollAnswer poll_input(int fd, bool interrupted)
{
	pollfd p = {fd, POLLIN, 0};
	struct sigaction was = {};
	if (interrupted)
		was = interrupt_next_call();
	const int result = poll(&p, 1, interrupted ? -1 : 0);
	const int err = result == -1 ? errno : 0;
	if (interrupted)
		stop_interrupting(was);
	return {result, err, result == 1 ? p.revents : short{0}};
}

struct PollRow {
	const char *name;
	bool writer_gone;
	sim::Answer answer; // of the model's poll table
};

const PollRow poll_rows[] = {
        {"interrupted", false, {sim::failure, EINTR, 0}},
        {"writer_gone", true, {sim::leaves, 0, 0}},
};

TEST(PollFidelity, AnswersOfItsOwnAsTheKernel)
{
	for (const PollRow &row : poll_rows) {
		Ends e = input_pipe();
		if (row.writer_gone)
			close(e.test);
		const PollAnswer real = poll_input(e.tool, !row.writer_gone);
		close(e.tool);
		if (!row.writer_gone)
			close(e.test);

		sim::reset();
		sim::world.cap_base = 1000;
		sim::world.files.push_back(sim::File{sim::Kind::pipe});
		sim::world.numbers[3] = {0};
		wanted_poll = row.answer;
		sim::Choices c{no_choice, scripted, nullptr};
		sim::begin(c);
		const PollAnswer model = poll_input(3, false);
		sim::end();
		wanted_poll = {sim::all, 0, 0};
		EXPECT_EQ(real.result, row.writer_gone ? 1 : -1) << row.name;
		EXPECT_EQ(model.result, real.result) << row.name;
		EXPECT_EQ(model.err, real.err) << row.name;
		EXPECT_EQ(model.revents, real.revents)
		        << row.name << ": kernel "
		        << sim::event_names(real.revents) << ", model "
		        << sim::event_names(model.revents);
	}
	// Every answer of the table is a row's, ENOMEM's, or in full, as
	// every other row's polls are.
	sim::File f{sim::Kind::pipe};
	for (size_t i = 0; i < sim::answer_count(sim::poll_ranges, f, 0); i++) {
		const sim::Answer a =
		        sim::nth_answer(sim::poll_ranges, i, f, 0);
		bool shown = a.outcome == sim::all ||
		             (a.outcome == sim::failure && a.err == ENOMEM);
		for (const PollRow &row : poll_rows)
			shown = shown || (a.outcome == row.answer.outcome &&
			                  a.err == row.answer.err);
		EXPECT_TRUE(shown) << "the poll table's " << answer_class(a)
		                   << " is shown by no row";
	}
}

struct InputRow {
	const char *name;
	std::function<int()> make; // the real input, holding `sent`
	sim::File file;            // the model's
	const char *sent = "";
	unsigned unchecked = none;
	bool interrupted = false; // a signal comes while the read waits
	const char *lacks = nullptr;
	// The answer of the kernel's read, of the model's table, asked of the
	// model where its file's state leaves the read to a choice: all is
	// all that is there.
	sim::Answer read{sim::all, 0, 0};
};

void PrintTo(const InputRow &row, std::ostream *os)
{
	*os << row.name;
}

constexpr const char *ten = "0123456789";

// The test's end of `e` has sent `bytes`, and maybe gone.
int sent(Ends e, const char *bytes, bool gone = false)
{
	write_all(e.test, bytes);
	if (gone)
		close(e.test);
	else
		peers.push_back(e.test);
	return e.tool;
}

// A SOCK_SEQPACKET socket holding the ten bytes as two records of five,
// its writer gone.
int seqpacket_of_two_records()
{
	Ends e = socket_pair(SOCK_SEQPACKET);
	write_all(e.test, "01234");
	write_all(e.test, "56789");
	close(e.test);
	return e.tool;
}

// A regular file holding `bytes`, opened to read only, as `<file` does.
int file_holding(const char *bytes)
{
	int rw = temp_file(bytes);
	const std::string path = "/proc/self/fd/" + std::to_string(rw);
	int fd = opened(path.c_str(), O_RDONLY);
	close(rw);
	return fd;
}

sim::File input_model(sim::Kind k, bool nonblocking = false)
{
	sim::File f = model(k, nonblocking);
	f.writable = k == sim::Kind::socket || k == sim::Kind::terminal;
	return f;
}

// The model's input ends where its bytes do: its writer has left by
// then, as a pipe's, a socket's or a terminal's peer must have for the
// kernel to answer its end; a regular file just ends.
sim::File ended(sim::Kind k)
{
	sim::File f = input_model(k);
	f.gone = k != sim::Kind::file;
	return f;
}

const InputRow input_rows[] = {
        {"pipe", [] { return sent(input_pipe(), ten, true); },
         ended(sim::Kind::pipe), ten},
        {"pipe_ended_empty", [] { return sent(input_pipe(), "", true); },
         ended(sim::Kind::pipe)},
        {"pipe_empty",
         [] {
	         int fd = sent(input_pipe(), "");
	         set_nonblock(fd);
	         return fd;
         },
         [] {
	         sim::File f = input_model(sim::Kind::pipe, true);
	         f.slow = sim::default_slow_rounds;
	         return f;
         }(),
         "",
         none,
         false,
         nullptr,
         {sim::failure, EAGAIN, 0}},
        {"file", [] { return file_holding(ten); }, ended(sim::Kind::file), ten},
        {"unix_stream",
         [] { return sent(socket_pair(SOCK_STREAM), ten, true); },
         ended(sim::Kind::socket), ten},
        {"terminal", [] { return sent(raw_pty(), ten, true); },
         ended(sim::Kind::terminal), ten, written, false,
         "a terminal whose master hung up drops what it had not read and "
         "reads its end at once, where the model's reads its bytes first; "
         "the relay ends alike, having relayed what it read"},
        {"pipe_empty_interrupted",
         [] { return sent(input_pipe(), ""); },
         input_model(sim::Kind::pipe),
         "",
         events | after,
         true,
         "the model answers EINTR whatever its input holds, where Linux "
         "gives it only to a read waiting for data, so its polls say no "
         "POLLIN",
         {sim::failure, EINTR, 0}},
        {"unix_seqpacket_two_records",
         seqpacket_of_two_records,
         ended(sim::Kind::socket),
         ten,
         none,
         false,
         nullptr,
         {sim::part, 0, 0}},
        {"pty_master_hung_up",
         [] { return hung_up_pty(true).master; },
         input_model(sim::Kind::terminal),
         "",
         events | after,
         false,
         "a pty master whose terminal has closed fails a read with EIO "
         "and says POLLHUP; the model's input fails a read with EIO as "
         "a choice",
         {sim::failure, EIO, 0}},
};

// Whether the kernel's read of an input holding `there` bytes showed
// answer `a` of the read table: all of what is there, part of it, or an
// error.
bool read_shows(const Answers &real, const sim::Answer &a, long there)
{
	switch (a.outcome) {
	case sim::all:
		return real.wrote == there;
	case sim::part:
		return real.wrote > 0 && real.wrote < there;
	default:
		break;
	}
	return real.wrote == -1 && real.write_error == a.err;
}

class InputFidelity : public testing::TestWithParam<InputRow> {};

TEST_P(InputFidelity, SimulationAnswersAsTheKernel)
{
	const InputRow &row = GetParam();
	const int fd = row.make();
	ASSERT_GE(fd, 0) << strerror(errno);
	const Answers real = probe(fd, row.interrupted, Call::read);
	close(fd);
	for (int peer : peers)
		close(peer);
	peers.clear();
	const auto there = static_cast<long>(strlen(row.sent));
	if ((row.unchecked & written) == 0) {
		EXPECT_TRUE(read_shows(real, row.read, there))
		        << "the kernel's read did not show the row's answer, "
		        << answer_class(row.read) << ": " << describe(real);
	}

	sim::reset();
	sim::world.cap_base = 1000;
	sim::world.input = row.sent;
	sim::world.files.push_back(row.file);
	sim::world.numbers[3] = {0};
	wanted = row.read;
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	const Answers sim = probe(3, false, Call::read);
	sim::end();
	expect_alike(real, sim, row.name, row.unchecked, row.lacks, there,
	             row.read.outcome == sim::part);
}

// Every answer the read table offers, to a non-blocking input holding
// ten bytes, is shown on the kernel by an input row of some kind (every
// kind reads by the one table), or listed with why none shows it.
TEST(InputFidelity, EveryAnswerTheReadTableOffersIsShownOnTheKernel)
{
	sim::File f{sim::Kind::pipe};
	f.nonblocking = true;
	const size_t there = strlen(ten);
	for (size_t i = 0; i < sim::answer_count(sim::read_ranges, f, there);
	     i++) {
		const std::string answer = answer_class(
		        sim::nth_answer(sim::read_ranges, i, f, there));
		bool shown = false;
		for (const InputRow &row : input_rows)
			shown = shown || ((row.unchecked & written) == 0 &&
			                  answer_class(row.read) == answer);
		EXPECT_TRUE(shown) << "the read table's " << answer
		                   << " is shown by no input row";
	}
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputFidelity, testing::ValuesIn(input_rows),
                         [](const auto &info) { return info.param.name; });

} // namespace
