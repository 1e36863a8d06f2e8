// Failures: a failing output is reported, closed and dropped while the
// others carry on; a failing input ends the relay with a report.
#include "failure_rows.hpp"
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string input = random_bytes(10000); // chunks of 4096, 4096, 1808

class FailingOutput : public testing::TestWithParam<OutputFailure> {};

TEST_P(FailingOutput, IsReportedAndDroppedWhileTheOthersGetEverything)
{
	check_output_failure(GetParam(), Way::fault_build);
}

INSTANTIATE_TEST_SUITE_P(Drop, FailingOutput,
                         testing::ValuesIn(output_failures),
                         [](const auto &info) { return info.param.name; });

// A file that reaches its size limit exactly at the end of a chunk takes
// that chunk whole; the next write to it raises SIGXFSZ.
struct AtLimit {
	const char *name;
	bool default_sigxfsz;
	int signal; // what ends the tool, or 0 for its exit status 0
	std::string err;
	size_t others; // bytes of the input the pipe at 4 gets
};

// clang-format off
const AtLimit at_limit[] = {
	// The signal ends the tool at the third chunk's write to 3, before
	// 4 has that chunk.
	{"default_sigxfsz_ends_the_tool", true, SIGXFSZ, "", 8192},
	{"ignored_sigxfsz_drops_the_file", false, 0,
	 said(message::write_failed, {"{EFBIG}"}), 10000},
};
// clang-format on

void PrintTo(const AtLimit &c, std::ostream *os)
{
	*os << c.name;
}

class FileAtItsLimit : public testing::TestWithParam<AtLimit> {};

TEST_P(FileAtItsLimit, OnAChunkBoundary)
{
	const AtLimit &c = GetParam();
	int file = temp_file();
	Ends healthy = output_pipe();
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{0, temp_file(input)},
	                           {3, dup(file)},
	                           {4, healthy.tool}},
	                 .file_size_limit = 8192,
	                 .default_sigxfsz = c.default_sigxfsz},
	                {healthy.test});
	EXPECT_EQ(r.signal, c.signal) << r.err;
	EXPECT_EQ(r.status, c.signal == 0 ? 0 : -1) << r.err;
	EXPECT_EQ(r.err, worded(r, c.err));
	EXPECT_TRUE(same_bytes(file_contents(file), input.substr(0, 8192)))
	        << "fd 3";
	EXPECT_TRUE(same_bytes(r.out[0], input.substr(0, c.others))) << "fd 4";
	close(file);
}

INSTANTIATE_TEST_SUITE_P(Drop, FileAtItsLimit, testing::ValuesIn(at_limit),
                         [](const auto &info) { return info.param.name; });

// Descriptor 3 is the input, open for reading only, so its write fails;
// dropping it as an output must not end the input for the others.
TEST(FailingOutput, ThatIsAlsoTheInputStaysOpenAsTheInput)
{
	Ends healthy = output_pipe();
	int file = temp_file(input);
	int read_only = open(("/proc/self/fd/" + std::to_string(file)).c_str(),
	                     O_RDONLY | O_CLOEXEC);
	close(file);
	Outcome r = run({.args = {"-r", "3", "3", "4"},
	                 .wires = {{3, read_only}, {4, healthy.tool}}},
	                {healthy.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, worded(r, said(message::write_failed, {"{EBADF}"})));
	EXPECT_TRUE(same_bytes(r.out[0], input));
}

// Guards the order within a drop: a close before the report would send
// the report into a closed stderr.
TEST(FailingOutput, ReportsItsDropToAStderrThatIsThatOutput)
{
	Ends healthy = output_pipe();
	Outcome r = run({.args = {"2", "4"},
	                 .wires = {{0, temp_file(input)}, {4, healthy.tool}},
	                 .faults = "2:w1=EIO"},
	                {healthy.test});
	EXPECT_EQ(r.err, worded(r, said(message::write_failed, {"{EIO}"})));
	EXPECT_TRUE(same_bytes(r.out[0], input));
	EXPECT_EQ(r.status, 0);
}

// Guards the order at the end: the failed read is reported before the
// outputs, stderr among them, are closed.
TEST(FailedRead, IsReportedToAStderrThatIsAlsoAnOutput)
{
	// The input is closed at 9, not 0: an emulator such as qemu-user
	// keeps the binary it runs open at the lowest free number.
	Outcome r = run({.args = {"-r", "9", "2"}, .wires = {{9, -1}}});
	EXPECT_EQ(r.err, worded(r, said(message::read_failed, {"{EBADF}"})));
	EXPECT_EQ(r.status, 1);
}

TEST(FailingOutput, DrawsNoReportWhenNothingIsRelayed)
{
	Outcome r = run({.args = {"3", "4"}, .wires = {{3, -1}, {4, -1}}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST(FailingOutput, BrokenPipeWithDefaultDispositionEndsTheTool)
{
	Ends gone = output_pipe(), healthy = output_pipe();
	close(gone.test);
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{3, gone.tool}, {4, healthy.tool}},
	                 .input = input},
	                {healthy.test});
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out[0], "");
}

// A TCP peer that closes with bytes it never read resets the connection:
// the next write fails with ECONNRESET, and that output alone is dropped.
TEST(FailingOutput, WhoseTcpPeerResetsIsReportedAndDropped)
{
	Ends in = input_pipe(), tcp = tcp_loopback(), healthy = output_pipe();
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, in.tool}, {3, tcp.tool}, {4, healthy.tool}},
	         .ignore_sigpipe = true});
	const std::string first = random_bytes(4096, 41),
	                  rest = random_bytes(size_t{5} * 4096, 42);
	write_all(in.test, first);
	Stall stall{{child.pid}};
	ASSERT_TRUE(await_readable(tcp.test, stall, "the first chunk on fd 3"));
	close(tcp.test);
	write_all(in.test, rest);
	close(in.test);
	Outcome r = pump(child, {healthy.test});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err,
	          worded(r, said(message::write_failed, {"{ECONNRESET}"})));
	EXPECT_TRUE(same_bytes(r.out[0], first + rest));
}

TEST(FailingOutput, AllDroppedStillReadsTheInputToItsEnd)
{
	const std::string big = random_bytes(1 << 20);
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{3, dev_full()}, {4, -1}},
	                 .input = big});
	EXPECT_EQ(r.fed, big.size());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err,
	          worded(r, said(message::write_failed, {"{ENOSPC}"}) +
	                            said(message::write_failed, {"{EBADF}"})));
}

TEST(FailingOutput, IsClosedAtOnce)
{
	Ends in = input_pipe(), healthy = output_pipe();
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, in.tool}, {3, dev_full()}, {4, healthy.tool}}});
	write_all(in.test, "chunk");
	// Once 4 has the chunk, 3 (earlier in the table) has been dealt with.
	ASSERT_EQ(read_some(healthy.test), "chunk");
	const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd/";
	EXPECT_FALSE(std::filesystem::exists(fds + "3"));
	EXPECT_TRUE(std::filesystem::exists(fds + "4"));
	close(in.test);
	Outcome r = pump(child, {healthy.test});
	EXPECT_EQ(r.status, 0) << r.err;
}

class FailingInput : public testing::TestWithParam<InputFailure> {};

TEST_P(FailingInput, EndsTheRelayAsReported)
{
	check_input_failure(GetParam(), Way::fault_build);
}

INSTANTIATE_TEST_SUITE_P(Read, FailingInput, testing::ValuesIn(input_failures),
                         [](const auto &info) { return info.param.name; });

class FaultList : public testing::TestWithParam<const char *> {};

// The fault build takes its list exactly: a typo aborts it before it
// relays a byte, rather than injecting something else or nothing.
TEST_P(FaultList, WithATypoAbortsTheFaultBuild)
{
	Ends out = output_pipe();
	Outcome r = run({.args = {"3"},
	                 .wires = {{3, out.tool}},
	                 .input = input,
	                 .faults = GetParam()},
	                {out.test});
	EXPECT_EQ(r.signal, SIGABRT) << "status " << r.status << ", " << r.err;
	EXPECT_EQ(r.out[0], "");
}

INSTANTIATE_TEST_SUITE_P(Typos, FaultList,
                         testing::Values("3:w1=EIOX", "3:w1=+x", "3:w1=+5x",
                                         "3:w1=+", "3:w1=", "3:q1=EIO",
                                         "3:w=EIO", "3:w1EIO", "3:w1=EIO,",
                                         "3:w9=EIO,x", "3:c1=+x", "3:c=EIO",
                                         "w1=EIO", ":w1=EIO", "3w1=EIO",
                                         "3:", "x:w1=EIO"));

} // namespace