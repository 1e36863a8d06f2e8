// Outputs that are only slow: sockets and terminals whose writes a stop
// signal or a full non-blocking buffer cuts short.  They must get every
// byte, with no report.
#include "fixture.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The kernel doubles the size, and rounds it up to its floor.
void small_buffer(int fd, int option, int size)
{
	setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

Pipe tcp_loopback()
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), len), 0);
	EXPECT_EQ(listen(listener, 1), 0);
	getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
	int w = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int r = -1;
	if (connect(w, reinterpret_cast<sockaddr *>(&a), len) == 0)
		r = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	EXPECT_GE(r, 0) << strerror(errno);
	close(listener);
	small_buffer(w, SO_SNDBUF, 8192);
	return {r, w};
}

Pipe unix_stream()
{
	Pipe p = make_socketpair(SOCK_STREAM);
	small_buffer(p.w, SO_SNDBUF, 4096);
	return p;
}

// The tool writes to the raw terminal side; the test reads the master.
Pipe raw_pty()
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(master, 0) << strerror(errno);
	grantpt(master);
	unlockpt(master);
	int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(tty, 0) << strerror(errno);
	termios t;
	tcgetattr(tty, &t);
	cfmakeraw(&t);
	tcsetattr(tty, TCSANOW, &t);
	return {master, tty};
}

enum Interruption { stopped_and_continued, non_blocking };

struct SlowOutput {
	const char *name;
	Pipe (*make)();
	Interruption how;
	size_t read_size;                // what the reader takes at a time
	std::chrono::microseconds pause; // and how long it waits between reads
};

// clang-format off
const SlowOutput slow_outputs[] = {
	{"tcp_stopped", tcp_loopback, stopped_and_continued, 1024, 100us},
	{"pty_stopped", raw_pty, stopped_and_continued, 1024, 100us},
	{"unix_stopped", unix_stream, stopped_and_continued, 1024, 100us},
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
	Pipe in = make_pipe(), slow = c.make(), healthy = make_pipe();
	if (c.how == non_blocking)
		set_nonblock(slow.w);
	Child child =
	        start({.args = {"3", "4"},
	               .wires = {{0, in.r}, {3, slow.w}, {4, healthy.w}}});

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
	});
	std::thread feed([&] { write_all(in.w, input); });
	std::string got, healthy_got;
	std::thread drain_healthy([&] { healthy_got = read_all(healthy.r); });
	std::thread reader([&] {
		got = read_slowly(slow.r, c.read_size, c.pause, received);
		read_to_end = true;
	});
	const auto deadline = std::chrono::steady_clock::now() + 30s;
	while (received < input.size() && !read_to_end &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	done = true;
	stopper.join();
	if (received < input.size()) {
		ADD_FAILURE() << "gave up after " << received << " bytes";
		kill(-child.pid, SIGKILL);
	}
	feed.join();
	close(in.w);
	reader.join();
	drain_healthy.join();
	Outcome r = pump(child, -1, {}, {});
	close(slow.r);
	close(healthy.r);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(got, input));
	EXPECT_TRUE(same_bytes(healthy_got, input));
}

INSTANTIATE_TEST_SUITE_P(Finish, SlowOutputs, testing::ValuesIn(slow_outputs),
                         [](const auto &info) { return info.param.name; });

} // namespace
