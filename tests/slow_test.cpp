// Outputs that are only slow: sockets and terminals whose writes a stop
// signal or a full non-blocking buffer cuts short.  They must get every
// byte, with no report.
#include "fixture.hpp"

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

enum Interruption { stopped_and_continued, frozen_and_thawed, non_blocking };

// A cgroup of the v1 freezer controller that holds the tool, where this
// machine has one and lets the tests make it.
struct Freezer {
	std::string dir =
	        "/sys/fs/cgroup/freezer/vorn_test_" + std::to_string(getpid());
	bool made;
	explicit Freezer(bool wanted)
	    : made(wanted && mkdir(dir.c_str(), 0755) == 0)
	{
	}

	bool hold(pid_t pid) const
	{
		std::ofstream(dir + "/cgroup.procs") << pid << std::endl;
		std::ifstream procs(dir + "/cgroup.procs");
		pid_t held = 0;
		return made && procs >> held && held == pid;
	}
	void set(const char *state) const
	{
		std::ofstream(dir + "/freezer.state") << state << std::endl;
	}
	Freezer(const Freezer &) = delete;
	Freezer &operator=(const Freezer &) = delete;
	~Freezer()
	{
		if (made)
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
const SlowOutput slow_outputs[] = {
	{"tcp_stopped", tcp_loopback, stopped_and_continued, 1024, 100us},
	{"pty_stopped", raw_pty, stopped_and_continued, 1024, 100us},
	{"unix_stopped", unix_stream, stopped_and_continued, 1024, 100us},
	{"tcp_send_timeout_stopped", tcp_with_send_timeout, stopped_and_continued,
	 1024, 100us},
	{"unix_send_timeout_stopped", unix_with_send_timeout,
	 stopped_and_continued, 1024, 500us},
	{"unix_send_timeout_frozen", unix_with_send_timeout, frozen_and_thawed,
	 1024, 500us},
	{"tcp_non_blocking", tcp_loopback, non_blocking, 1024, 100us},
	{"pty_non_blocking", raw_pty, non_blocking, 1024, 100us},
	{"unix_non_blocking", unix_stream, non_blocking, 3000, 100us},
};
// clang-format on

void PrintTo(const SlowOutput &c, std::ostream *os)
{
	*os << c.name;
}

// Read `fd` slowly to its end (a terminal's end reads as EIO), counting
// what has come in `received`.  Gives up, with a failure, after 20 s
// without data.
std::string read_slowly(int fd, size_t size, std::chrono::microseconds pause,
                        std::atomic<size_t> &received)
{
	std::string got;
	std::vector<char> buf(size);
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 20000) != 1) {
			ADD_FAILURE() << "no data for 20 s after " << got.size()
			              << " bytes";
			return got;
		}
		ssize_t n = read(fd, buf.data(), buf.size());
		if (n <= 0)
			return got;
		got.append(buf.data(), n);
		received = got.size();
		std::this_thread::sleep_for(pause);
	}
}

class SlowOutputs : public testing::TestWithParam<SlowOutput> {};

// The input is a pipe that stays open until the stops are over: a stop
// or continue signal that met the tool on its way out could catch a
// sanitizer's exit-time checks half-way.
TEST_P(SlowOutputs, GetEveryByteWithNoReport)
{
	const SlowOutput &c = GetParam();
	const std::string input = random_bytes(2 << 20, 11);
	Freezer freezer(c.how == frozen_and_thawed);
	if (c.how == frozen_and_thawed && !freezer.made) {
		GTEST_SKIP() << "cannot make a freezer cgroup here: "
		             << strerror(errno);
	}
	Ends in = input_pipe(), slow = c.make(), healthy = output_pipe();
	if (c.how == non_blocking)
		set_nonblock(slow.tool);
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, in.tool}, {3, slow.tool}, {4, healthy.tool}}});
	if (c.how == frozen_and_thawed) {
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
		while (c.how == frozen_and_thawed && !done) {
			freezer.set("FROZEN");
			std::this_thread::sleep_for(1ms);
			freezer.set("THAWED");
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
	const auto deadline = std::chrono::steady_clock::now() + 30s;
	while (received < input.size() && !read_to_end &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	done = true;
	stopper.join();
	if (!read_to_end && received < input.size()) {
		ADD_FAILURE() << "gave up after " << received << " bytes";
		kill(-child.pid, SIGKILL);
	}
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
		EXPECT_EQ(read_within(out.test, 5000), piece);
	}
	close(in.test);
	Outcome r = pump(child, {out.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

// CPU time the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string field;
	std::getline(stat, field, ')'); // past the command name
	long utime = 0, stime = 0;
	for (int i = 3; i <= 15 && stat >> field; i++)
		if (i == 14)
			utime = std::stol(field);
		else if (i == 15)
			stime = std::stol(field);
	return utime + stime;
}

// Waiting for a descriptor that is not ready must sleep, not spin.
TEST(NonBlocking, WaitingCostsNoCpu)
{
	const long ticks_per_second = sysconf(_SC_CLK_TCK);
	for (bool output : {false, true}) {
		Ends in = input_pipe(), out = output_pipe();
		set_nonblock(output ? out.tool : in.tool);
		fcntl(out.tool, F_SETPIPE_SZ, 4096);
		Child child = start({.args = {"3"},
		                     .wires = {{0, in.tool}, {3, out.tool}}});
		// An output waits once its pipe is full; an input at once.
		if (output)
			write_all(in.test, std::string(3 * 4096, 'x'));
		std::this_thread::sleep_for(100ms);
		long before = cpu_ticks(child.pid);
		std::this_thread::sleep_for(500ms);
		long spent = cpu_ticks(child.pid) - before;
		EXPECT_LT(spent, ticks_per_second / 10)
		        << (output ? "output" : "input") << ": " << spent
		        << " ticks of CPU in half a second of waiting";
		close(in.test);
		Outcome r = pump(child, {out.test});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out[0].size(), output ? 3 * 4096u : 0u);
	}
}

// Whether the process is blocked in poll, as /proc says, within 10 s:
// by the number of the call it is in, or by the kernel function it
// sleeps in, which an emulator's poll shows too (the number it shows is
// the host's, not this architecture's).
bool waits_in_poll(pid_t pid)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	for (int tries = 0; tries < 10000; tries++) {
		std::ifstream syscall(proc + "/syscall"),
		        wchan(proc + "/wchan");
		long number = -1;
		std::string sleeps_in;
		syscall >> number;
		wchan >> sleeps_in;
#ifdef SYS_poll
		if (number == SYS_poll)
			return true;
#endif
		if (number == SYS_ppoll || sleeps_in == "do_sys_poll")
			return true;
		std::this_thread::sleep_for(1ms);
	}
	return false;
}

// A non-blocking output whose reader quits while the tool waits for it
// is a broken pipe like any other, not a "not ready" that went wrong.
TEST(NonBlocking, ReaderThatQuitsWhileWaitedForIsABrokenPipe)
{
	for (bool ignored : {true, false}) {
		Ends in = input_pipe(), out = output_pipe(),
		     healthy = output_pipe();
		set_nonblock(out.tool);
		fcntl(out.tool, F_SETPIPE_SZ, 4096);
		Child child = start({.args = {"3", "4"},
		                     .wires = {{0, in.tool},
		                               {3, out.tool},
		                               {4, healthy.tool}},
		                     .ignore_sigpipe = ignored});
		// The first chunk fills 3; the second finds it full.
		write_all(in.test, std::string(2 * 4096, 'x'));
		ASSERT_TRUE(waits_in_poll(child.pid)) << "never waited";
		close(out.test);
		if (ignored) // else the tool is gone: nothing would take it
			write_all(in.test, std::string(4096, 'y'));
		close(in.test);
		Outcome r = pump(child, {healthy.test});

		if (ignored) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "write - closing fd: Broken pipe\n");
			EXPECT_TRUE(same_bytes(r.out[0],
			                       std::string(2 * 4096, 'x') +
			                               std::string(4096, 'y')));
		} else {
			EXPECT_EQ(r.signal, SIGPIPE) << r.err;
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(
			        same_bytes(r.out[0], std::string(4096, 'x')));
		}
	}
}

} // namespace
