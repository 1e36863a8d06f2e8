// Outputs that are only slow: sockets and terminals whose writes a stop
// signal or a full non-blocking buffer cuts short.  They must get every
// byte, with no report.
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A send time-out makes Linux fail a blocked write with EINTR when the
// process is stopped or frozen, though it has no signal handler.
void send_timeout(int fd)
{
	timeval t = {10, 0};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

Ends tcp_with_send_timeout()
{
	Ends e = tcp_loopback();
	send_timeout(e.tool);
	return e;
}

Ends unix_with_send_timeout()
{
	Ends e = unix_stream();
	send_timeout(e.tool);
	return e;
}

// A terminal whose times are past 2038: where fstat cannot hold them (a
// 32-bit build without 64-bit time) it fails with EOVERFLOW, and the
// relay would take the terminal for a file at its limit (an i386 vorn
// built so takes 3584 of 4096 bytes and is dropped).  Writes set the
// terminal's modification time to now; its access time stays in 2040.
Ends pty_past_2038()
{
	Ends e = raw_pty();
	const timespec y2040 = {2208988800, 0}; // 2040-01-01
	const timespec times[2] = {y2040, y2040};
	EXPECT_EQ(futimens(e.tool, times), 0) << strerror(errno);
	return e;
}

enum Interruption {
	stopped_and_continued,
	frozen_v1, // by the v1 freezer controller's freezer.state
	frozen_v2, // by cgroup v2's cgroup.freeze
	non_blocking
};

// Where this machine mounts a hierarchy of the given type whose options
// include `option` (any, for ""), or "".
std::string mounted(const std::string &type, const std::string &option)
{
	std::ifstream mounts("/proc/self/mounts");
	std::string device, dir, fs, options, rest;
	while (mounts >> device >> dir >> fs >> options &&
	       std::getline(mounts, rest))
		if (fs == type &&
		    (option.empty() ||
		     ("," + options + ",").find("," + option + ",") !=
		             std::string::npos))
			return dir;
	return "";
}

// A cgroup that freezes and thaws the tool, made in the v1 freezer
// hierarchy or in cgroup v2, whichever the row asks for; `why_not` says
// why none could be made.
struct Freezer {
	Interruption how;
	std::string dir;
	std::string why_not;

	explicit Freezer(Interruption h) : how(h)
	{
		if (how != frozen_v1 && how != frozen_v2)
			return;
		const std::string top = how == frozen_v1
		                                ? mounted("cgroup", "freezer")
		                                : mounted("cgroup2", "");
		if (top.empty()) {
			why_not = how == frozen_v1
			                  ? "no v1 freezer hierarchy is mounted"
			                  : "no cgroup v2 hierarchy is mounted";
			return;
		}
		const std::string made =
		        top + "/vorn_test_" + std::to_string(getpid());
		if (mkdir(made.c_str(), 0755) == 0)
			dir = made;
		else
			why_not =
			        "cannot make " + made + ": " + strerror(errno);
	}

	bool hold(pid_t pid) const
	{
		std::ofstream(dir + "/cgroup.procs") << pid << std::endl;
		std::ifstream procs(dir + "/cgroup.procs");
		pid_t held = 0;
		return procs >> held && held == pid;
	}
	void freeze(bool frozen) const
	{
		if (how == frozen_v1)
			std::ofstream(dir + "/freezer.state")
			        << (frozen ? "FROZEN" : "THAWED") << std::endl;
		else
			std::ofstream(dir + "/cgroup.freeze")
			        << (frozen ? 1 : 0) << std::endl;
	}
	Freezer(const Freezer &) = delete;
	Freezer &operator=(const Freezer &) = delete;
	~Freezer()
	{
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

struct SlowOutput {
	const char *name;
	Ends (*make)();
	Interruption how;
	size_t read_size;                // what the reader takes at a time
	std::chrono::microseconds pause; // and how long it waits between reads
};

// clang-format off
// Each row guards a mend of 2.5.5: a write cut short by a stop, or
// failing with EINTR on a socket with a send time-out, or with EAGAIN on
// a non-blocking one, must not drop a healthy output.
const SlowOutput slow_outputs[] = {
	{"tcp_stopped", tcp_loopback, stopped_and_continued, 1024, 100us},
	{"pty_stopped", raw_pty, stopped_and_continued, 1024, 100us},
	{"unix_stopped", unix_stream, stopped_and_continued, 1024, 100us},
	{"tcp_send_timeout_stopped", tcp_with_send_timeout, stopped_and_continued,
	 1024, 100us},
	// EINTR with no handler installed: Linux ends the blocked write of a
	// socket with a send time-out when the process stops or is frozen.
	{"unix_send_timeout_stopped", unix_with_send_timeout,
	 stopped_and_continued, 1024, 500us},
	{"unix_send_timeout_frozen_v1", unix_with_send_timeout, frozen_v1,
	 1024, 500us},
	{"unix_send_timeout_frozen_v2", unix_with_send_timeout, frozen_v2,
	 1024, 500us},
	{"tcp_non_blocking", tcp_loopback, non_blocking, 1024, 100us},
	{"pty_non_blocking", raw_pty, non_blocking, 1024, 100us},
	{"pty_past_2038_non_blocking", pty_past_2038, non_blocking, 1024, 100us},
	{"unix_non_blocking", unix_stream, non_blocking, 3000, 100us},
};
// clang-format on

void PrintTo(const SlowOutput &c, std::ostream *os)
{
	*os << c.name;
}

// Read `fd` slowly to its end (a terminal's end reads as EIO), counting
// what has come in `received`.  Gives up, with a failure, once the tool
// has stalled with no data come.
std::string read_slowly(int fd, size_t size, std::chrono::microseconds pause,
                        std::atomic<size_t> &received)
{
	std::string got;
	std::vector<char> buf(size);
	Stall stall{started};
	for (;;) {
		if (!await_readable(fd, stall,
		                    "no data after " +
		                            std::to_string(got.size()) +
		                            " bytes"))
			return got;
		ssize_t n = read(fd, buf.data(), buf.size());
		if (n <= 0)
			return got;
		got.append(buf.data(), n);
		received = got.size();
		std::this_thread::sleep_for(pause);
	}
}

class SlowOutputs : public testing::TestWithParam<SlowOutput> {};

// The write calls a process has made, as /proc/PID/io counts them, or -1.
long long write_calls(pid_t pid)
{
	std::ifstream io("/proc/" + std::to_string(pid) + "/io");
	std::string key;
	long long value = -1;
	while (io >> key >> value)
		if (key == "syscw:")
			return value;
	return -1;
}

// Relay 2 MiB through the row's slow output and a healthy one, checking
// that both get every byte with no report; returns the tool's write
// calls.  The input is a pipe that stays open until the stops are over: a
// stop or continue signal that met the tool on its way out could catch a
// sanitizer's exit-time checks half-way.
long long relay_through(const SlowOutput &c, const Freezer &freezer,
                        const std::string &input)
{
	Ends in = input_pipe(), slow = c.make(), healthy = output_pipe();
	if (c.how == non_blocking)
		set_nonblock(slow.tool);
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, in.tool}, {3, slow.tool}, {4, healthy.tool}}});
	if (!freezer.dir.empty()) {
		EXPECT_TRUE(freezer.hold(child.pid)) << freezer.dir;
	}

	std::atomic<bool> done = false;
	std::atomic<size_t> received = 0;
	std::atomic<bool> read_to_end = false;
	std::thread stopper([&] {
		while (c.how == stopped_and_continued && !done) {
			kill(child.pid, SIGSTOP);
			std::this_thread::sleep_for(300us);
			kill(child.pid, SIGCONT);
			std::this_thread::sleep_for(700us);
		}
		while (!freezer.dir.empty() && !done) {
			freezer.freeze(true);
			std::this_thread::sleep_for(1ms);
			freezer.freeze(false);
			std::this_thread::sleep_for(2ms);
		}
	});
	std::thread feed([&] { write_all(in.test, input); });
	std::string got, healthy_got;
	std::thread drain_healthy(
	        [&] { healthy_got = read_all(healthy.test); });
	std::thread reader([&] {
		got = read_slowly(slow.test, c.read_size, c.pause, received);
		read_to_end = true;
	});
	while (received < input.size() && !read_to_end)
		std::this_thread::sleep_for(1ms);
	const long long writes = write_calls(child.pid);
	done = true;
	stopper.join();
	// A reader that gave up leaves the tool, and the feed behind it,
	// stuck on a full pipe: end the tool, which ends the feed too.
	if (received < input.size())
		kill(-child.pid, SIGKILL);
	feed.join();
	close(in.test);
	reader.join();
	drain_healthy.join();
	Outcome r = pump(child, {});
	close(slow.test);
	close(healthy.test);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(got, input));
	EXPECT_TRUE(same_bytes(healthy_got, input));
	return writes;
}

TEST_P(SlowOutputs, GetEveryByteWithNoReport)
{
	const SlowOutput &c = GetParam();
	const std::string input = random_bytes(2 << 20, 11);
	const Freezer freezer(c.how);
	if (!freezer.why_not.empty())
		GTEST_SKIP() << "this kernel's freezer is not to be had here: "
		             << freezer.why_not;
	// With the slow output whole and the healthy one a chunk behind it
	// at most, one write per chunk to each makes at most two per chunk:
	// more shows the row's event came, a write cut short or repeated.
	// On a loaded machine every stop may miss a blocked write (a fresh
	// Debian 13 system beside a busy CI once saw none land in three
	// runs): the run is made again, up to ten times, until one lands.
	const auto whole = static_cast<long long>(2 * input.size() / 4096);
	constexpr int runs = 10;
	long long writes = 0;
	for (int run = 0; run < runs && writes <= whole && !HasFailure(); run++)
		writes = relay_through(c, freezer, input);
	EXPECT_GT(writes, whole)
	        << "no write was cut short or repeated in " << runs
	        << " runs: the row did not make the output slow";
}

INSTANTIATE_TEST_SUITE_P(Finish, SlowOutputs, testing::ValuesIn(slow_outputs),
                         [](const auto &info) { return info.param.name; });

// Descriptors shared with a process that made them non-blocking must not
// lose data: the tool waits for them instead.
TEST(NonBlocking, OutputWaitsForAPausingReader)
{
	const std::string big = random_bytes(1 << 20);
	Ends out = output_pipe(), healthy = output_pipe();
	set_nonblock(out.tool);
	Child child = start({.args = {"3", "4"},
	                     .wires = {{0, temp_file(big)},
	                               {3, out.tool},
	                               {4, healthy.tool}}});
	std::this_thread::sleep_for(200ms);
	Outcome r = pump(child, {out.test, healthy.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(r.out[0], big));
	EXPECT_TRUE(same_bytes(r.out[1], big));
}

// Each piece must come through while the writer still pauses, not when
// it closes.
TEST(NonBlocking, InputWaitsForAPausingWriter)
{
	Ends in = input_pipe(), out = output_pipe();
	set_nonblock(in.tool);
	Child child =
	        start({.args = {"3"}, .wires = {{0, in.tool}, {3, out.tool}}});
	for (const char *piece : {"one ", "two ", "three"}) {
		std::this_thread::sleep_for(100ms);
		write_all(in.test, piece);
		EXPECT_EQ(read_some(out.test), piece);
	}
	close(in.test);
	Outcome r = pump(child, {out.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

// What a process did over a stretch of time, as the scheduler counts it.
struct Watched {
	std::chrono::nanoseconds ran{}; // time on a CPU
	int runnable = 0;               // samples that found it runnable
	long sleeps = 0;                // times it gave up its CPU to wait
};

// How many times the process's main thread has gone to sleep of its own
// accord: each wait that blocks counts one, whatever the machine's load.
long voluntary_switches(const std::string &proc)
{
	std::ifstream status(proc + "/status");
	const std::string key = "voluntary_ctxt_switches:";
	for (std::string line; std::getline(status, line);)
		if (line.compare(0, key.size(), key) == 0)
			return std::stol(line.substr(key.size()));
	return -1;
}

// Watch `pid` for half a second.  A process that waits sleeps all along;
// one that spins is runnable whenever it is looked at, even where a CPU
// cap keeps it from running much.
Watched watch(pid_t pid)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	auto ran = [&] {
		long long ns = 0;
		std::ifstream(proc + "/schedstat") >> ns;
		return std::chrono::nanoseconds(ns);
	};
	Watched w;
	const auto before = ran();
	const long slept = voluntary_switches(proc);
	for (int i = 0; i < 100; i++) {
		w.runnable += process_state(pid) == 'R';
		std::this_thread::sleep_for(5ms);
	}
	w.ran = ran() - before;
	w.sleeps = voluntary_switches(proc) - slept;
	return w;
}

// A descriptor the tool must wait for, and the other end it relays with.
struct Waited {
	Ends in, out;
	size_t fed; // what the test feeds before the wait
	// Where the test opens its end of the output once the wait is
	// watched, when it has none before.
	std::string reopen{};
};

// An empty non-blocking input pipe: the tool waits at once.
Waited empty_input_pipe()
{
	Waited w{input_pipe(), output_pipe(), 0};
	set_nonblock(w.in.tool);
	return w;
}

// A non-blocking socket input with nothing to read, which stays writable:
// a wait that also asked for POLLOUT would return at once, again and
// again.
Waited empty_input_socket()
{
	Waited w{socket_pair(SOCK_STREAM), output_pipe(), 0};
	std::swap(w.in.tool, w.in.test);
	set_nonblock(w.in.tool);
	return w;
}

// A non-blocking output pipe of one page that nobody reads: it takes
// what fits, and the next chunk waits.  A page is 4 KiB on most
// architectures and 64 KiB on some, so the size is read back.
Waited full_output_pipe()
{
	Waited w{input_pipe(), output_pipe(), 0};
	set_nonblock(w.out.tool);
	fcntl(w.out.tool, F_SETPIPE_SZ, 4096);
	w.fed = fcntl(w.out.tool, F_GETPIPE_SZ) + size_t{2} * 4096;
	return w;
}

// A full non-blocking socket output whose peer has sent data the tool
// never reads: a wait that also asked for POLLIN would return at once.
Waited full_output_socket_with_data_to_read()
{
	Waited w{input_pipe(), unix_stream(), 60000};
	set_nonblock(w.out.tool);
	write_all(w.out.test, "unread");
	return w;
}

// A non-blocking pty master whose raw terminal has closed, full: poll
// answers POLLHUP at once and never POLLOUT, and each write EAGAIN, until
// the test opens the terminal again and reads it.  A blocking write would
// wait as long.
Waited full_hung_up_pty_master()
{
	const HungUpPty p = hung_up_pty(true);
	Waited w{input_pipe(), {p.master, -1}, 60000, p.terminal};
	set_nonblock(w.out.tool);
	return w;
}

struct WaitCase {
	const char *name;
	Waited (*make)();
};

const WaitCase wait_cases[] = {
        {"empty_input_pipe", empty_input_pipe},
        {"empty_input_socket", empty_input_socket},
        {"full_output_pipe", full_output_pipe},
        {"full_output_socket_with_data_to_read",
         full_output_socket_with_data_to_read},
        {"full_hung_up_pty_master", full_hung_up_pty_master},
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
	*os << c.name;
}

class Waiting : public testing::TestWithParam<WaitCase> {};

// Of watch()'s 100 looks 5 ms apart, at most 40 ms' worth; and a few
// sleeps, for the one re-check and what an emulator does of its own.
constexpr int max_runnable_looks = 8;
constexpr long max_sleeps = 5;

// Waiting for a descriptor that is not ready must sleep, not spin.
TEST_P(Waiting, CostsNoCpu)
{
	Waited d = GetParam().make();
	Child child = start(
	        {.args = {"3"}, .wires = {{0, d.in.tool}, {3, d.out.tool}}});
	write_all(d.in.test, std::string(d.fed, 'x'));
	EXPECT_TRUE(waits_in_poll(child.pid)) << "never waited in poll";
	// A wait on a descriptor that poll cannot tell ready pauses longer
	// and longer, up to a quarter of a second: watched once it has.
	std::this_thread::sleep_for(600ms);
	const Watched w = watch(child.pid);
	// The output wait re-checks once a second, so within the half second
	// watched a sound tool wakes at most once, and a busy machine or an
	// emulator may find it runnable in a few looks then.  One that spins
	// is runnable in nearly every look; one that polls every millisecond
	// sleeps hundreds of times, loaded or not.
	EXPECT_LE(w.runnable, max_runnable_looks)
	        << "runnable in " << w.runnable
	        << " of 100 looks while it waited";
	EXPECT_LE(w.sleeps, max_sleeps) << "went to sleep " << w.sleeps
	                                << " times in half a second of waiting";
	EXPECT_LT(w.ran, 20ms)
	        << w.ran.count() << " ns on a CPU in half a second of waiting";
	// A terminal loses what it holds once its master closes: read it all
	// while the input is still open.
	std::string early;
	if (!d.reopen.empty()) {
		d.out.test =
		        open(d.reopen.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		EXPECT_GE(d.out.test, 0) << d.reopen << ": " << strerror(errno);
		for (std::string got; early.size() < d.fed &&
		                      !(got = read_some(d.out.test)).empty();)
			early += got;
	}
	close(d.in.test);
	Outcome r = pump(child, {d.out.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(early.size() + r.out[0].size(), d.fed);
}

INSTANTIATE_TEST_SUITE_P(NonBlocking, Waiting, testing::ValuesIn(wait_cases),
                         [](const auto &info) { return info.param.name; });

// A non-blocking output whose reader quits while the tool waits for it
// is a broken pipe like any other, not a "not ready" that went wrong.
TEST(NonBlocking, ReaderThatQuitsWhileWaitedForIsABrokenPipe)
{
	for (bool ignored : {true, false}) {
		SCOPED_TRACE(ignored ? "SIGPIPE ignored"
		                     : "SIGPIPE at its default");
		Ends in = input_pipe(), out = output_pipe(),
		     healthy = output_pipe();
		set_nonblock(out.tool);
		fcntl(out.tool, F_SETPIPE_SZ, 4096);
		const size_t fits = fcntl(out.tool, F_GETPIPE_SZ);
		Child child = start({.args = {"3", "4"},
		                     .wires = {{0, in.tool},
		                               {3, out.tool},
		                               {4, healthy.tool}},
		                     .ignore_sigpipe = ignored});
		// The first chunks fill 3; the next finds it full.
		const std::string before(fits + 4096, 'x');
		write_all(in.test, before);
		ASSERT_TRUE(waits_in_poll(child.pid)) << "never waited";
		close(out.test);
		if (ignored) // else the tool is gone: nothing would take it
			write_all(in.test, std::string(4096, 'y'));
		close(in.test);
		Outcome r = pump(child, {healthy.test});

		if (ignored) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, worded(r, said(message::write_failed,
			                                {"{EPIPE}"})));
			EXPECT_TRUE(same_bytes(
			        r.out[0], before + std::string(4096, 'y')));
		} else {
			EXPECT_EQ(r.signal, SIGPIPE) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(
			        same_bytes(r.out[0], before.substr(0, fits)));
		}
	}
}

// An AF_UNIX stream output whose reader shuts down reading but keeps the
// socket open: poll never says so, yet a write fails with EPIPE.  The
// tool waiting on it must end as it would with the socket left blocking,
// where the write fails at once: dropped when SIGPIPE is ignored (the
// input still read to its end for the other output), ended by SIGPIPE
// at its default.
TEST(SocketOutput, WhoseReaderShutsDownReadingEndsAsABlockingOneWould)
{
	for (bool nonblocking : {true, false})
		for (bool ignored : {true, false}) {
			SCOPED_TRACE(std::string(nonblocking ? "non-blocking"
			                                     : "blocking") +
			             (ignored ? ", SIGPIPE ignored"
			                      : ", SIGPIPE at its default"));
			Ends in = input_pipe(), out = unix_stream(),
			     healthy = output_pipe();
			if (nonblocking)
				set_nonblock(out.tool);
			Child child = start({.args = {"3", "4"},
			                     .wires = {{0, in.tool},
			                               {3, out.tool},
			                               {4, healthy.tool}},
			                     .ignore_sigpipe = ignored});
			// Far more than the socket holds: the tool comes to
			// wait on 3, in poll or in its write.
			const std::string input = random_bytes(60000, 5);
			write_all(in.test, input);
			ASSERT_TRUE(nonblocking ? waits_in_poll(child.pid)
			                        : comes_to_sleep(child.pid))
			        << "never waited";
			shutdown(out.test, SHUT_RD);
			const std::string more = random_bytes(10000, 6);
			if (ignored)
				write_all(in.test, more);
			close(in.test);
			Outcome r = pump(child, {healthy.test});
			close(out.test);

			if (ignored) {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.err, worded(r, "write - closing "
				                           "fd: {EPIPE}\n"));
				EXPECT_TRUE(same_bytes(r.out[0], input + more));
			} else {
				EXPECT_EQ(r.signal, SIGPIPE) << r.err;
				EXPECT_EQ(r.err, "");
				EXPECT_LT(r.out[0].size(), input.size());
			}
		}
}

} // namespace
