// A write that a stop interrupts, on the binary that ships: a socket with
// a send time-out, as a journal's or ssh's is, fails a write blocked for
// room when the tool is stopped (Ctrl-Z, a tracer attaching).  Once part
// of a chunk has gone, the write returns that part; a later one that
// moved nothing fails with EINTR.  The rest must then follow from where
// the chunk stopped, each byte once.
#include "fixture.hpp"
#include "stall.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Stops the tool where it sleeps, and continues it once it has stopped.
testing::AssertionResult stop_and_continue(pid_t pid)
{
	if (!comes_to_sleep(pid))
		return testing::AssertionFailure()
		       << "never blocked in its write";
	kill(pid, SIGSTOP);
	Stall stall{{pid}};
	const bool stopped = await_patiently(
	        stall, [&] { return process_state(pid) == 'T'; });
	kill(pid, SIGCONT);
	if (!stopped)
		return testing::AssertionFailure() << "never stopped";
	return testing::AssertionSuccess();
}

// What the test's end of a socket holds, unread.
int queued(int fd)
{
	int n = -1;
	ioctl(fd, FIONREAD, &n);
	return n;
}

// The socket's 4 KiB send buffer (8 KiB to the kernel) takes the first
// chunk whole and the second in part: its writer waits for room for the
// rest.  The first stop ends that write with the part that went; the
// second, the write of the rest, with EINTR.
TEST(Interrupted, WriteOfTheRestIsFinishedFromWhereTheChunkStopped)
{
	Ends out = unix_stream();
	timeval t = {60, 0};
	ASSERT_EQ(setsockopt(out.tool, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t),
	          0);
	const std::string input = random_bytes(size_t{3} * 4096, 51);
	Child child = start({.args = {"3"},
	                     .wires = {{0, temp_file(input)}, {3, out.tool}}});
	ASSERT_TRUE(stop_and_continue(child.pid));
	ASSERT_TRUE(comes_to_sleep(child.pid)) << "never waited for the rest";
	const int part = queued(out.test);
	EXPECT_GT(part, 4096) << "no part of the second chunk went";
	EXPECT_LT(part, 8192) << "the second chunk went whole";
	ASSERT_TRUE(stop_and_continue(child.pid));
	Outcome r = pump(child, {out.test});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(r.out[0], input));
}

} // namespace
