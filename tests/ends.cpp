/*
 * Opens the descriptors that tests hand to the tool: pipes, sockets, terminals, temporary files
 * and loop devices. A function that returns Ends puts the tool's end first and the test's second,
 * and the caller closes both. Everything is opened close-on-exec, so a started process holds only
 * what is passed to it on purpose. Most failures are recorded as non-fatal test failures, so the
 * function still returns, perhaps with -1 as a descriptor; loop_over instead gives its reason in
 * why_not.
 */
#include "ends.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

Ends pipe_ends()
{
	int fds[2] = {-1, -1};
	EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
	return {fds[1], fds[0]};
}

} // namespace

Ends output_pipe()
{
	return pipe_ends();
}

Ends input_pipe()
{
	Ends e = pipe_ends();
	// The ends are swapped because here the tool reads and the test writes.
	return {e.test, e.tool};
}

Ends socket_pair(int type)
{
	int fds[2] = {-1, -1};
	EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0)
	        << strerror(errno);
	return {fds[0], fds[1]};
}

void small_send_buffer(int fd, int size)
{
	// Linux doubles the size asked for to cover its own overhead, so 8192 is kept as 16384.
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Ends tcp_loopback()
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), len), 0);
	EXPECT_EQ(listen(listener, 1), 0);
	// The address was bound with port 0, so the kernel chose a free port; it is read back here for
	// connect.
	getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
	int tool = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int test = -1;
	// One thread can do both steps: the kernel completes the connection from the listen backlog
	// before accept4 is called.
	if (connect(tool, reinterpret_cast<sockaddr *>(&a), len) == 0)
		test = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	EXPECT_GE(test, 0) << strerror(errno);
	close(listener);
	small_send_buffer(tool, 8192);
	return {tool, test};
}

Ends unix_stream()
{
	Ends e = socket_pair(SOCK_STREAM);
	small_send_buffer(e.tool, 4096);
	return e;
}

Ends raw_pty()
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(master, 0) << strerror(errno);
	grantpt(master);
	unlockpt(master);
	int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(tty, 0) << strerror(errno);
	termios t;
	tcgetattr(tty, &t);
	// Raw mode stops the terminal from echoing input or turning a newline into carriage return and
	// newline, so bytes pass unchanged.
	cfmakeraw(&t);
	tcsetattr(tty, TCSANOW, &t);
	return {tty, master};
}

HungUpPty hung_up_pty(bool raw)
{
	Ends e = raw ? raw_pty() : Ends{-1, -1};
	if (!raw) {
		e.test = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		EXPECT_GE(e.test, 0) << strerror(errno);
		grantpt(e.test);
		unlockpt(e.test);
		e.tool = open(ptsname(e.test), O_RDWR | O_NOCTTY | O_CLOEXEC);
		EXPECT_GE(e.tool, 0) << strerror(errno);
	}
	HungUpPty p{e.test, ptsname(e.test)};
	// Closing the last open slave end is what hangs the terminal up; the master stays open.
	close(e.tool);
	return p;
}

int temp_file(std::string_view contents)
{
	int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	EXPECT_GE(fd, 0) << strerror(errno);
	for (size_t at = 0; at < contents.size();) {
		ssize_t n =
		        write(fd, contents.data() + at, contents.size() - at);
		if (n <= 0) {
			ADD_FAILURE() << "temp file: " << strerror(errno);
			break;
		}
		at += n;
	}
	// Duplicated and inherited descriptors share this offset, so without the rewind a reader would
	// start at the end.
	lseek(fd, 0, SEEK_SET);
	return fd;
}

int dev_full()
{
	int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0) << strerror(errno);
	return fd;
}

std::string file_contents(int fd)
{
	std::string s;
	char buf[1 << 16];
	ssize_t n;
	// pread leaves the shared file offset where it was.
	for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
		s.append(buf, n);
	return s;
}

void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The free device that LOOP_CTL_GET_FREE names may be taken before it is
// set up, by a test running beside this one: then another is asked for,
// a few times.
Loop loop_over(int backing)
{
	Loop l;
	int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (control == -1) {
		l.why_not =
		        std::string("/dev/loop-control: ") + strerror(errno);
		return l;
	}
	for (int attempt = 0; attempt < 10; attempt++) {
		const int n = ioctl(control, LOOP_CTL_GET_FREE);
		const std::string path = "/dev/loop" + std::to_string(n);
		if (n < 0 ||
		    (l.fd = open(path.c_str(), O_RDWR | O_CLOEXEC)) == -1) {
			l.why_not = path + ": " + strerror(errno);
			break;
		}
		if (ioctl(l.fd, LOOP_SET_FD, backing) == 0) {
			// Drops the reason an earlier busy attempt left, so that an empty why_not means
			// success.
			l.why_not.clear();
			break;
		}
		l.why_not = path + ": LOOP_SET_FD: " + strerror(errno);
		const bool taken = errno == EBUSY;
		close(l.fd);
		l.fd = -1;
		if (!taken)
			break;
	}
	close(control);
	return l;
}
