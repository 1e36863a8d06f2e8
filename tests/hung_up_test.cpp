// Outputs that poll cannot tell ready: a pty master whose terminal has
// closed answers POLLHUP at once, whatever is asked, while a non-blocking
// write answers EAGAIN until the terminal has dropped what it holds.  The
// tool must neither spin there nor crawl: the other outputs move about as
// fast as beside the same master left blocking.
#include "fixture.hpp"

#include <chrono>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct Cost {
	milliseconds wall{};
	milliseconds cpu{}; // the tool's, user and system
};

milliseconds children_cpu()
{
	rusage u{};
	getrusage(RUSAGE_CHILDREN, &u);
	auto ms = [](const timeval &t) {
		return milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000);
	};
	return ms(u.ru_utime) + ms(u.ru_stime);
}

// Relay `input` to a hung-up pty master at 3 and a pipe at 4, the master
// non-blocking or not; checks that the pipe gets every byte with no
// report, and ends the tool if it is not done within `deadline`.
Cost through_hung_up_master(bool nonblocking, const std::string &input,
                            Clock::duration deadline)
{
	const HungUpPty pty = hung_up_pty(false);
	if (nonblocking)
		set_nonblock(pty.master);
	Ends healthy = output_pipe();
	const milliseconds cpu_before = children_cpu();
	const auto start_time = Clock::now();
	Child child = start({.args = {"3", "4"},
	                     .wires = {{3, pty.master}, {4, healthy.tool}},
	                     .input = input});
	std::string got;
	bool late = false;
	Outcome r = pump(
	        child, {healthy.test}, [&](size_t, std::string_view bytes) {
		        got += bytes;
		        if (!late && Clock::now() - start_time > deadline) {
			        late = true;
			        kill(-child.pid, SIGKILL);
		        }
		        return true;
	        });
	const Cost c{duration_cast<milliseconds>(Clock::now() - start_time),
	             children_cpu() - cpu_before};
	EXPECT_FALSE(late) << (nonblocking ? "non-blocking" : "blocking")
	                   << ": not done within "
	                   << duration_cast<milliseconds>(deadline).count()
	                   << " ms; " << got.size() << " of " << input.size()
	                   << " bytes through by then";
	if (!late) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(same_bytes(got, input));
	}
	return c;
}

// The same relay, the master blocking and then non-blocking, one after
// the other on the same machine: the non-blocking one may take a few
// times as long, not a second per EAGAIN (which would take minutes), and
// a small part of a CPU, not a spin (which keeps one busy throughout).
TEST(HungUpPtyMaster, KeepsTheOtherOutputMovingAtLittleCpu)
{
	// A terminal in its cooked mode drops what overflows a line, and
	// holds complete lines until they are read: letters alone, with no
	// line end and no character the terminal acts on.
	std::string input = random_bytes(size_t{4} << 20, 21);
	for (char &b : input)
		b = static_cast<char>('a' + static_cast<unsigned char>(b) % 26);
	const Cost blocking =
	        through_hung_up_master(false, input, std::chrono::minutes(10));
	ASSERT_FALSE(HasFailure());
	const auto allowed = 10 * blocking.wall + milliseconds(2000);
	const Cost nonblocking = through_hung_up_master(true, input, allowed);
	EXPECT_LE(nonblocking.cpu, 2 * blocking.cpu + nonblocking.wall / 10)
	        << "the tool ran " << nonblocking.cpu.count() << " ms of "
	        << nonblocking.wall.count() << " ms, against "
	        << blocking.cpu.count() << " ms of " << blocking.wall.count()
	        << " ms with the master blocking";
	RecordProperty("blocking_ms", static_cast<int>(blocking.wall.count()));
	RecordProperty("nonblocking_ms",
	               static_cast<int>(nonblocking.wall.count()));
}

} // namespace
