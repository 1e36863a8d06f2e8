// The real binary past the model checker's small scope.  The explorer's
// worlds hold at most a few entries, descriptor numbers from 3 up and no
// device: its argument that a small world stands for every larger one
// holds only while the relay keeps no counter, index or descriptor-valued
// state of its own.  These rows hold where it would: a table longer than
// any fixed array or bit mask, numbers past 1024 and near the descriptor
// limit, the standard streams as outputs, and a block device.
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// 1100 listings: every odd one the same healthy pipe, every even one a
// number that is not open, but for a file at its size limit in the
// middle and /dev/full late.  A table kept in a fixed array of 1024, or
// drops kept in a 64-bit mask (where dropping listing 2 would silence
// listing 66), loses listings that must get every chunk.
TEST(Scope, ElevenHundredListingsDropEarlyInTheMiddleAndLate)
{
	constexpr size_t listings = 1100, file_at = 550, full_at = 1098;
	const std::string input = random_bytes(3 * size_t{4096}, 21);
	Ends healthy = output_pipe();
	int file = temp_file();
	Launch l{.wires = {{0, temp_file(input)},
	                   {3, healthy.tool},
	                   {4, dup(file)},
	                   {5, dev_full()}},
	         .file_size_limit = 6000};
	std::string err, late;
	for (size_t i = 0; i < listings; i++) {
		if (i % 2 == 1) {
			l.args.emplace_back("3");
		} else if (i == file_at) {
			l.args.emplace_back("4");
			late = said(message::short_write, {"1904", "4096"});
		} else if (i == full_at) {
			l.args.emplace_back("5");
			err += said(message::write_failed, {"{ENOSPC}"});
		} else {
			l.args.push_back(std::to_string(100 + i));
			err += said(message::write_failed, {"{EBADF}"});
		}
	}
	std::string want;
	for (size_t at = 0; at < input.size(); at += 4096)
		for (size_t copy = 0; copy < listings / 2; copy++)
			want += input.substr(at, 4096);

	Outcome r = run(l, {healthy.test});

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, worded(r, err + late));
	EXPECT_TRUE(same_bytes(r.out[0], want)) << "the healthy listings";
	EXPECT_TRUE(same_bytes(file_contents(file), input.substr(0, 6000)))
	        << "the file at its limit";
	close(file);
}

// Outputs at 1023, 1024 and near the descriptor limit, the first of them
// a socket whose writes are cut short, each short write finished.  A
// relay that kept each output's kind in an array of 1024 would read past
// it for the last two.
TEST(Scope, OutputsAtHighNumbersAreWrittenWhole)
{
	rlimit old{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	rlimit raised = old;
	raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 1 << 16);
	if (raised.rlim_cur < 1100)
		GTEST_SKIP() << "the hard limit on descriptors here is "
		             << old.rlim_max;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0) << strerror(errno);
	// The fixture moves each source above the highest target first.
	const int near_limit = static_cast<int>(raised.rlim_cur) - 16;
	const std::string input = random_bytes(64 << 10, 22);
	Ends sock = unix_stream(), a = output_pipe(), b = output_pipe();
	const std::vector<std::string> args = {std::to_string(near_limit),
	                                       "1024", "1023"};

	Outcome r = run({.args = args,
	                 .wires = {{0, temp_file(input)},
	                           {near_limit, sock.tool},
	                           {1024, a.tool},
	                           {1023, b.tool}},
	                 .faults = args[0] + ":w1=+100,1024:w1=+1000"},
	                {sock.test, a.test, b.test});
	setrlimit(RLIMIT_NOFILE, &old);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (size_t i = 0; i < args.size(); i++)
		EXPECT_TRUE(same_bytes(r.out[i], input)) << "fd " << args[i];
}

struct Standard {
	const char *name;
	int fd;
	std::string err; // what reaches the test of the drop's report
};

// Standard error's own report goes to the full device with it.
const Standard standard_streams[] = {
        {"stdout", 1, said(message::write_failed, {"{ENOSPC}"})},
        {"stderr", 2, ""},
};

void PrintTo(const Standard &s, std::ostream *os)
{
	*os << s.name;
}

class DroppedStandard : public testing::TestWithParam<Standard> {};

// A dropped output is closed at once, whatever its number: one that
// spared 0 to 2 would hold a full device or a gone reader open until the
// input ends.
TEST_P(DroppedStandard, IsClosedAtOnce)
{
	const Standard &s = GetParam();
	Ends in = input_pipe(), out = output_pipe();
	Child child = start(
	        {.args = {std::to_string(s.fd), "3"},
	         .wires = {{0, in.tool}, {s.fd, dev_full()}, {3, out.tool}}});
	write_all(in.test, "first chunk");

	// Table order: the full device was tried, and dropped, before 3.
	EXPECT_EQ(read_some(out.test), "first chunk");
	const std::string fd = "/proc/" + std::to_string(child.pid) + "/fd/" +
	                       std::to_string(s.fd);
	char target[256];
	EXPECT_EQ(readlink(fd.c_str(), target, sizeof target), -1)
	        << fd << " is still open while the relay goes on";
	EXPECT_EQ(errno, ENOENT) << strerror(errno);
	write_all(in.test, "second");
	close(in.test);
	Outcome r = pump(child, {out.test});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, worded(r, s.err));
	EXPECT_EQ(r.out[0], "second");
}

INSTANTIATE_TEST_SUITE_P(Scope, DroppedStandard,
                         testing::ValuesIn(standard_streams),
                         [](const auto &info) { return info.param.name; });

// A block device is no regular file: a write cut short at its end is
// finished like a socket's, and the write of the rest fails with ENOSPC,
// which drops it, where one taken for a file would be dropped short.
TEST(Scope, ABlockDeviceIsFinishedToItsEndThenDropped)
{
	constexpr size_t size = 10240; // 20 sectors: 2.5 chunks
	const std::string input = random_bytes(5 * size_t{4096}, 23);
	int backing = temp_file(std::string(size, '\0'));
	const Loop loop = loop_over(backing);
	close(backing);
	if (loop.fd == -1)
		GTEST_SKIP()
		        << "no loop device to be had here: " << loop.why_not;
	Ends healthy = output_pipe();

	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{0, temp_file(input)},
	                           {3, dup(loop.fd)},
	                           {4, healthy.tool}}},
	                {healthy.test});
	std::string device(size + 1, '\0');
	const ssize_t n = pread(loop.fd, device.data(), device.size(), 0);
	ioctl(loop.fd, LOOP_CLR_FD, 0);
	close(loop.fd);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, worded(r, said(message::write_failed, {"{ENOSPC}"})));
	EXPECT_TRUE(same_bytes(r.out[0], input));
	device.resize(std::max<ssize_t>(n, 0));
	EXPECT_TRUE(same_bytes(device, input.substr(0, size))) << "the device";
}

} // namespace
