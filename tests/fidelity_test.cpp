// The simulation the explorer and the fuzzer run the relay over, held to
// the kernel: each row makes a real descriptor of a kind and in a state
// the model has (a pipe, sockets, a terminal, a regular file, character
// devices; healthy, full, its reader gone or shut down), and the same
// file in the simulation, and asks both the same calls: fstat's kind,
// fcntl's flags, poll's events (with no time-out to wait), one write and
// poll again.  Every answer must be the same, but where the row names
// what the model lacks: those answers are printed, not compared, so that
// the list of what the simulation does not answer is this test's output.
#include "ends.hpp"
#include "fixture.hpp"
#include "relay_sim.hpp"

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
#include <sys/socket.h>
#include <sys/stat.h>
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

Answers probe(int fd)
{
	Answers a;
	struct stat st = {};
	if (fstat(fd, &st) == 0)
		a.kind = st.st_mode & S_IFMT;
	a.flags = fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK);
	a.events = poll_now(fd);
	static const char bytes[chunk] = {};
	a.wrote = write(fd, bytes, sizeof bytes);
	a.write_error = a.wrote == -1 ? errno : 0;
	a.after = poll_now(fd);
	return a;
}

// The simulation answers each call with the answer the row asks for
// (`write_answer`, for a write that the file's state leaves to a choice)
// or the full one.
sim::Answer wanted_write{sim::all, 0, 0};

sim::Answer scripted(sim::Choices & /*c*/, std::span<const sim::Range> ranges,
                     const sim::File &f, size_t n)
{
	for (size_t i = 0; i < sim::answer_count(ranges, f, n); i++) {
		sim::Answer a = sim::nth_answer(ranges, i, f, n);
		if (a.outcome == wanted_write.outcome &&
		    a.err == wanted_write.err)
			return a;
	}
	ADD_FAILURE() << "the model has no answer "
	              << strerrorname_np(wanted_write.err) << " for a "
	              << sim::kind_name(f.kind);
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
	wanted_write = write_answer;
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	Answers a = probe(3);
	sim::end();
	return a;
}

// What a row leaves unchecked, as the model does not answer it.
enum Unchecked : unsigned { none = 0, flags = 1, written = 2, events = 4 };

struct Row {
	const char *name;
	std::function<int()> make; // the real descriptor, in its state
	sim::File file;            // the model's
	sim::Answer write{sim::all, 0, 0};
	unsigned unchecked = none;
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
         full(sim::Kind::pipe)},
        {"pipe_reader_gone", [] { return peer_gone(output_pipe()); },
         gone(sim::Kind::pipe)},
        {"unix_stream",
         [] { return keep_peer(spoken_to(socket_pair(SOCK_STREAM))); },
         model(sim::Kind::socket)},
        {"unix_stream_full",
         [] { return filled(keep_peer(spoken_to(unix_stream()))); },
         full(sim::Kind::socket)},
        {"unix_stream_full_with_send_timeout",
         [] {
	         Ends e = spoken_to(unix_stream());
	         return filled(with_send_timeout(keep_peer(e)), false);
         },
         full(sim::Kind::socket, false)},
        {"unix_stream_peer_closed",
         [] { return peer_gone(socket_pair(SOCK_STREAM)); },
         gone(sim::Kind::socket)},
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
         }()},
        {"unix_datagram",
         [] { return keep_peer(spoken_to(socket_pair(SOCK_DGRAM))); },
         model(sim::Kind::socket)},
        {"unix_datagram_peer_closed",
         [] { return peer_gone(socket_pair(SOCK_DGRAM)); },
         gone(sim::Kind::socket),
         {sim::all, 0, 0},
         written | events,
         "a datagram socket whose peer has gone stays writable to poll "
         "and fails a write with ECONNREFUSED, where the model's sockets "
         "are streams (EPIPE, POLLHUP); the relay drops it alike"},
        {"tcp", [] { return keep_peer(spoken_to(tcp_loopback())); },
         model(sim::Kind::socket)},
        {"tcp_full",
         [] { return filled(keep_peer(spoken_to(tcp_loopback()))); },
         full(sim::Kind::socket)},
        {"terminal", [] { return keep_peer(spoken_to(raw_pty())); },
         model(sim::Kind::terminal)},
        {"terminal_hung_up", [] { return peer_gone(raw_pty()); },
         gone(sim::Kind::terminal)},
        {"pty_master_hung_up", [] { return master_hung_up(true); },
         hanging_up(model(sim::Kind::terminal, true))},
        {"pty_master_hung_up_full",
         [] { return filled_to_stay(master_hung_up(true)); },
         hanging_up(full(sim::Kind::terminal))},
        {"file", [] { return opened("/tmp", O_TMPFILE | O_WRONLY); },
         model(sim::Kind::file)},
        {"file_nonblocking",
         [] { return opened("/tmp", O_TMPFILE | O_WRONLY | O_NONBLOCK); },
         model(sim::Kind::file, true)},
        {"dev_null",
         [] { return opened("/dev/null", O_WRONLY); },
         model(sim::Kind::terminal),
         {sim::all, 0, 0},
         flags,
         "a character device opened to write only: the model's are "
         "terminals, open to read and write"},
        {"dev_full",
         [] { return opened("/dev/full", O_WRONLY); },
         model(sim::Kind::terminal),
         {sim::all, 0, 0},
         flags | written,
         "a character device that fails every write with ENOSPC: the "
         "model's terminals fail with EIO once hung up; the relay drops "
         "either alike"},
        {"block_device", [] { return block_device_at(0); },
         model(sim::Kind::block)},
        {"block_device_at_its_end", [] { return block_device_at(2 * chunk); },
         at_end(model(sim::Kind::block))},
};

// Every answer the same, but those a row leaves unchecked, as the model
// lacks them: the row's name, what it lacks and both sets of answers
// are then printed.
void expect_alike(const Answers &real, const Answers &sim, const char *name,
                  unsigned unchecked, const char *lacks)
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
		EXPECT_EQ(sim.wrote, real.wrote) << both;
		EXPECT_EQ(sim.write_error, real.write_error) << both;
		EXPECT_EQ(sim.after, real.after) << both;
	}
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
	const Answers real = probe(fd);
	ioctl(fd, LOOP_CLR_FD, 0); // of a loop device; fails on any other
	close(fd);
	for (int peer : peers)
		close(peer);
	peers.clear();
	expect_alike(real, simulated(row.file, row.write), row.name,
	             row.unchecked, row.lacks);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fidelity, testing::ValuesIn(rows),
                         [](const auto &info) { return info.param.name; });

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
	wanted_write = {sim::all, 0, 0};
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	const SetAnswer model = poll_set(3);
	sim::end();
	EXPECT_EQ(real.ready, 1);
	EXPECT_EQ(model.ready, real.ready);
	EXPECT_EQ(model.placeholder, real.placeholder);
	EXPECT_EQ(model.output, real.output);
}

// The input's side: the same probes with a read in place of the write.
Answers probe_input(int fd)
{
	Answers a;
	struct stat st = {};
	if (fstat(fd, &st) == 0)
		a.kind = st.st_mode & S_IFMT;
	a.flags = fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK);
	a.events = poll_now(fd);
	char bytes[chunk];
	a.wrote = read(fd, bytes, sizeof bytes);
	a.write_error = a.wrote == -1 ? errno : 0;
	a.after = poll_now(fd);
	return a;
}

struct InputRow {
	const char *name;
	std::function<int()> make; // the real input, holding `sent`
	sim::File file;            // the model's
	const char *sent = "";
	unsigned unchecked = none;
	const char *lacks = nullptr;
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
         }()},
        {"file", [] { return file_holding(ten); }, ended(sim::Kind::file), ten},
        {"unix_stream",
         [] { return sent(socket_pair(SOCK_STREAM), ten, true); },
         ended(sim::Kind::socket), ten},
        {"terminal", [] { return sent(raw_pty(), ten, true); },
         ended(sim::Kind::terminal), ten, written,
         "a terminal whose master hung up drops what it had not read and "
         "reads its end at once, where the model's reads its bytes first; "
         "the relay ends alike, having relayed what it read"},
};

class InputFidelity : public testing::TestWithParam<InputRow> {};

TEST_P(InputFidelity, SimulationAnswersAsTheKernel)
{
	const InputRow &row = GetParam();
	const int fd = row.make();
	ASSERT_GE(fd, 0) << strerror(errno);
	const Answers real = probe_input(fd);
	close(fd);
	for (int peer : peers)
		close(peer);
	peers.clear();

	sim::reset();
	sim::world.cap_base = 1000;
	sim::world.input = row.sent;
	sim::world.files.push_back(row.file);
	sim::world.numbers[3] = {0};
	wanted_write = {sim::all, 0, 0};
	sim::Choices c{no_choice, scripted, nullptr};
	sim::begin(c);
	const Answers sim = probe_input(3);
	sim::end();
	expect_alike(real, sim, row.name, row.unchecked, row.lacks);
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputFidelity, testing::ValuesIn(input_rows),
                         [](const auto &info) { return info.param.name; });

} // namespace
