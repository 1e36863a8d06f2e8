// Failures: a failing output is reported, closed and dropped while the
// others carry on; a failing input ends the relay with a report.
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

// What a row puts at descriptor 3: the tool's end, and the test's end to
// read back what it got (a pipe's reading end, or the file itself), or -1
// where nothing can arrive.
struct Made {
	int tool;
	int test;
	bool is_file;
};

Made closed_fd()
{
	return {-1, -1, false};
}

Made full_device()
{
	return {dev_full(), -1, false};
}

Made pipe_without_reader()
{
	Ends p = output_pipe();
	close(p.test);
	return {p.tool, -1, false};
}

Made pipe_to_test()
{
	Ends p = output_pipe();
	return {p.tool, p.test, false};
}

Made file()
{
	int f = temp_file();
	return {dup(f), f, true};
}

// Descriptor 3 made by the row and a healthy pipe at 4; SIGPIPE ignored.
struct OutputFailure {
	const char *name;
	Made (*make)();
	std::vector<std::string> args;
	std::string faults; // for the fault build; writes count from 1
	long file_limit;    // RLIMIT_FSIZE, or -1
	std::string err;
	size_t kept; // bytes of the input that descriptor 3 holds at the end,
	             // each chunk once for each listing of 3
};

// What descriptor 3 holds when it keeps `kept` bytes of the input and is
// listed `listings` times: each chunk of them that many times over.
std::string held(size_t kept, long listings)
{
	std::string s;
	for (size_t at = 0; at < kept; at += 4096)
		for (long i = 0; i < listings; i++)
			s += input.substr(at,
			                  std::min<size_t>(4096, kept - at));
	return s;
}

// clang-format off
const OutputFailure output_failures[] = {
	{"closed", closed_fd, {"3", "4"}, "", -1,
	 said(message::write_failed, {"{EBADF}"}), 0},
	{"full", full_device, {"3", "4"}, "", -1,
	 said(message::write_failed, {"{ENOSPC}"}), 0},
	// The second listing finds the number closed by the first's drop:
	// its write says so, its close stays quiet.
	{"full_listed_twice", full_device, {"3", "3", "4"}, "", -1,
	 said(message::write_failed, {"{ENOSPC}"}) +
	 said(message::write_failed, {"{EBADF}"}), 0},
	{"broken_pipe", pipe_without_reader, {"3", "4"}, "", -1,
	 said(message::write_failed, {"{EPIPE}"}), 0},
	// Only -1 is the placeholder: any other number is written to.
	{"negative_number", pipe_to_test, {"--", "-2", "3", "4"}, "", -1,
	 said(message::write_failed, {"{EBADF}"}), 10000},
	// A file that takes part of a chunk has reached its limit.
	{"short_at_size_limit", file, {"3", "4"}, "", 6000,
	 said(message::short_write, {"1904", "4096"}), 6000},
	{"short_in_last_chunk", file, {"3", "4"}, "", 9000,
	 said(message::short_write, {"808", "1808"}), 9000},
	// What it is can't be told, so it is taken for a file: writing on
	// would fail with EFBIG.
	{"short_and_fstat_fails", file, {"3", "4"}, "3:f1=EIO", 6000,
	 said(message::short_write, {"1904", "4096"}), 6000},
	{"short_to_pipe_and_fstat_fails", pipe_to_test, {"3", "4"},
	 "3:w1=+100,3:f1=EIO", -1,
	 said(message::short_write, {"100", "4096"}), 100},
	// Faults at chosen writes, counted for each descriptor.
	{"fails_at_second_chunk", pipe_to_test, {"3", "4"}, "3:w2=EIO", -1,
	 said(message::write_failed, {"{EIO}"}), 4096},
	// Finishing a write that takes nothing would repeat it forever.
	{"takes_nothing", pipe_to_test, {"3", "4"}, "3:w1=+0", -1,
	 said(message::short_write, {"0", "4096"}), 0},
	// Interrupted or not ready, a write moved nothing: it is repeated,
	// and judged by the write that follows.  (Injected on a blocking
	// descriptor, "not ready" makes a poll that returns at once: these
	// rows prove the repeat; the NonBlocking tests prove the wait.)
	{"interrupted_is_repeated", pipe_to_test, {"3", "4"}, "3:w3=EINTR", -1, "", 10000},
	{"interrupted_twice_then_fails", pipe_to_test, {"3", "4"}, "3:w1=EINTR,3:w2=EINTR,3:w3=EIO",
	 -1, said(message::write_failed, {"{EIO}"}), 0},
	{"not_ready_is_repeated", pipe_to_test, {"3", "4"}, "3:w1=EAGAIN,4:w1=EAGAIN", -1, "", 10000},
	{"takes_nothing_once_ready", pipe_to_test, {"3", "4"}, "3:w1=EAGAIN,3:w2=+0",
	 -1, said(message::short_write, {"0", "4096"}), 0},
	// Anything but a file that takes part of a chunk gets the rest.
	{"short_is_finished", pipe_to_test, {"3", "4"}, "3:w2=+100,3:w3=+1000", -1, "", 10000},
	{"short_then_not_ready", pipe_to_test, {"3", "4"}, "3:w2=+100,3:w3=EAGAIN", -1, "", 10000},
	{"short_then_interrupted", pipe_to_test, {"3", "4"}, "3:w2=+100,3:w3=EINTR", -1, "", 10000},
	{"short_then_nothing", pipe_to_test, {"3", "4"}, "3:w2=+100,3:w3=+1000,3:w4=+0",
	 -1, said(message::short_write, {"1100", "4096"}), 5196},
	{"short_then_fails", pipe_to_test, {"3", "4"}, "3:w2=+100,3:w3=EIO", -1,
	 said(message::write_failed, {"{EIO}"}), 4196},
	// A close that fails has lost what was written, as a write-back
	// error on NFS or FUSE, or a quota, shows only then: it is reported
	// after the output's own report, if any.  EBADF is not: the number
	// named nothing, which its write said, or was closed already.
	{"close_fails", pipe_to_test, {"3", "4"}, "3:c1=EIO", -1,
	 said(message::close_failed, {"{EIO}"}), 10000},
	{"close_of_file_fails_with_no_space", file, {"3", "4"}, "3:c1=ENOSPC", -1,
	 said(message::close_failed, {"{ENOSPC}"}), 10000},
	{"close_of_file_fails_over_quota", file, {"3", "4"}, "3:c1=EDQUOT", -1,
	 said(message::close_failed, {"{EDQUOT}"}), 10000},
	{"close_of_a_drop_fails", full_device, {"3", "4"}, "3:c1=EIO", -1,
	 said(message::write_failed, {"{ENOSPC}"}) +
	 said(message::close_failed, {"{EIO}"}), 0},
	{"listed_twice", pipe_to_test, {"3", "3", "4"}, "", -1, "", 10000},
	// Once, for the first close: the second is EBADF.
	{"listed_twice_and_close_fails", pipe_to_test, {"3", "3", "4"}, "3:c1=EIO",
	 -1, said(message::close_failed, {"{EIO}"}), 10000},
};
// clang-format on

void PrintTo(const OutputFailure &c, std::ostream *os)
{
	*os << c.name;
}

class FailingOutput : public testing::TestWithParam<OutputFailure> {};

TEST_P(FailingOutput, IsReportedAndDroppedWhileTheOthersGetEverything)
{
	const OutputFailure &c = GetParam();
	Made at3 = c.make();
	Ends healthy = output_pipe();
	std::vector<int> outs = {healthy.test};
	if (at3.test >= 0 && !at3.is_file)
		outs.push_back(at3.test);

	Outcome r = run({.args = c.args,
	                 .wires = {{0, temp_file(input)},
	                           {3, at3.tool},
	                           {4, healthy.tool}},
	                 .faults = c.faults,
	                 .ignore_sigpipe = true,
	                 .file_size_limit = c.file_limit},
	                outs);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, worded(r, c.err));
	EXPECT_TRUE(same_bytes(r.out[0], input)) << "fd 4";
	std::string kept = at3.is_file     ? file_contents(at3.test)
	                   : at3.test >= 0 ? r.out[1]
	                                   : "";
	EXPECT_TRUE(same_bytes(
	        kept,
	        held(c.kept, std::count(c.args.begin(), c.args.end(), "3"))))
	        << "fd 3";
	if (at3.is_file)
		close(at3.test);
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

int no_input()
{
	return -1;
}

int directory()
{
	return open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int input_file()
{
	return temp_file(input);
}

// The input at descriptor 7 made by the row; pipes at 3 and 4.
struct InputFailure {
	const char *name;
	int (*make)();
	std::string faults; // reads count from 1
	std::string err;
	int status;
	size_t relayed;
};

// clang-format off
const InputFailure input_failures[] = {
	{"closed", no_input, "", said(message::read_failed, {"{EBADF}"}), 1, 0},
	{"directory", directory, "", said(message::read_failed, {"{EISDIR}"}), 1, 0},
	{"fails_at_third_read", input_file, "7:r3=EIO", said(message::read_failed, {"{EIO}"}),
	 1, 8192},
	{"interrupted_reads_repeat", input_file,
	 "7:r1=EINTR,7:r2=EINTR,7:r4=EINTR,7:r5=EINTR", "", 0, 10000},
	// A mend of 2.5.5: an input another process left non-blocking must
	// not end the relay at its first EAGAIN.
	{"not_ready_is_repeated", input_file, "7:r2=EAGAIN", "", 0, 10000},
	// The final closes come after the read's report, each reported
	// where it fails, in table order.
	{"fails_then_closes_fail", input_file, "7:r3=EIO,3:c1=EIO,4:c1=EDQUOT",
	 said(message::read_failed, {"{EIO}"}) +
	 said(message::close_failed, {"{EIO}"}) +
	 said(message::close_failed, {"{EDQUOT}"}), 1, 8192},
};
// clang-format on

void PrintTo(const InputFailure &c, std::ostream *os)
{
	*os << c.name;
}

class FailingInput : public testing::TestWithParam<InputFailure> {};

TEST_P(FailingInput, EndsTheRelayAsReported)
{
	const InputFailure &c = GetParam();
	Ends a = output_pipe(), b = output_pipe();

	Outcome r = run({.args = {"-r", "7", "3", "4"},
	                 .wires = {{7, c.make()}, {3, a.tool}, {4, b.tool}},
	                 .faults = c.faults},
	                {a.test, b.test});

	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.err, worded(r, c.err));
	EXPECT_TRUE(same_bytes(r.out[0], input.substr(0, c.relayed)));
	EXPECT_TRUE(same_bytes(r.out[1], input.substr(0, c.relayed)));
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
