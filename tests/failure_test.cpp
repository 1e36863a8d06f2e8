// Failures: a failing output is reported, closed and dropped while the
// others carry on; a failing input ends the relay with a report.
#include "fixture.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string input = random_bytes(10000); // chunks of 4096, 4096, 1808

// What descriptor 3 is, beside a healthy pipe at 4.
enum Output { closed, dev_full, broken_pipe, small_file, pipe_end };

struct OutputFailure {
	const char *name;
	Output at3;
	std::vector<std::string> args;
	std::string faults; // for the fault build; its writes count from 1
	std::string err;
	size_t kept; // bytes of the input that descriptor 3 holds at the end
	long file_limit = 6000; // for the small file
};

// clang-format off
const OutputFailure output_failures[] = {
	{"closed", closed, {"3", "4"}, "",
	 "write - closing fd: Bad file descriptor\n", 0},
	{"full", dev_full, {"3", "4"}, "",
	 "write - closing fd: No space left on device\n", 0},
	{"full_listed_twice", dev_full, {"3", "3", "4"}, "",
	 "write - closing fd: No space left on device\n"
	 "write - closing fd: Bad file descriptor\n", 0},
	{"broken_pipe_ignored", broken_pipe, {"3", "4"}, "",
	 "write - closing fd: Broken pipe\n", 0},
	// A file that takes part of a chunk has reached its limit.
	{"short_at_size_limit", small_file, {"3", "4"}, "",
	 "Could not write all data: wrote 1904 of 4096 bytes\n", 6000},
	{"short_in_last_chunk", small_file, {"3", "4"}, "",
	 "Could not write all data: wrote 808 of 1808 bytes\n", 9000, 9000},
	// Faults at chosen writes: 1 and 2 are the first chunk to 3 and 4.
	{"fails_at_second_chunk", pipe_end, {"3", "4"}, "w3=EIO",
	 "write - closing fd: Input/output error\n", 4096},
	{"interrupted", pipe_end, {"3", "4"}, "w5=EINTR",
	 "write - closing fd: Interrupted system call\n", 8192},
	{"takes_nothing", pipe_end, {"3", "4"}, "w1=+0",
	 "Could not write all data: wrote 0 of 4096 bytes\n", 0},
	{"not_ready_waits", pipe_end, {"3", "4"}, "w1=EAGAIN,w3=EAGAIN", "", 10000},
	{"takes_nothing_once_ready", pipe_end, {"3", "4"}, "w1=EAGAIN,w2=+0",
	 "Could not write all data: wrote 0 of 4096 bytes\n", 0},
	// Anything but a file that takes part of a chunk gets the rest.
	{"short_is_finished", pipe_end, {"3", "4"}, "w3=+100,w4=+1000", "",
	 10000},
	{"short_then_not_ready", pipe_end, {"3", "4"}, "w3=+100,w4=EAGAIN", "",
	 10000},
	{"short_then_nothing", pipe_end, {"3", "4"}, "w3=+100,w4=+1000,w5=+0",
	 "Could not write all data: wrote 1100 of 4096 bytes\n", 5196},
	{"short_then_fails", pipe_end, {"3", "4"}, "w3=+100,w4=EIO",
	 "write - closing fd: Input/output error\n", 4196},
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
	Pipe healthy = make_pipe();
	Launch l{.args = c.args,
	         .wires = {{0, temp_file(input)}, {4, healthy.w}}};
	int kept = -1;
	switch (c.at3) {
	case closed:
		l.wires.push_back({3, -1});
		break;
	case dev_full:
		l.wires.push_back({3, open("/dev/full", O_WRONLY | O_CLOEXEC)});
		break;
	case broken_pipe: {
		Pipe p = make_pipe();
		close(p.r);
		l.wires.push_back({3, p.w});
		l.ignore_sigpipe = true;
		break;
	}
	case small_file:
		kept = temp_file();
		l.wires.push_back({3, dup(kept)});
		l.file_size_limit = c.file_limit;
		break;
	case pipe_end: {
		Pipe p = make_pipe();
		kept = p.r;
		l.wires.push_back({3, p.w});
		break;
	}
	}
	if (!c.faults.empty()) {
		l.binary = VORN_FAULTS_BIN;
		l.faults = c.faults;
	}
	std::vector<int> outs = {healthy.r};
	if (c.at3 == pipe_end)
		outs.push_back(kept);

	Outcome r = run(l, -1, {}, outs);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, c.err);
	EXPECT_TRUE(same_bytes(r.out[0], input));
	if (c.at3 == pipe_end) {
		EXPECT_TRUE(same_bytes(r.out[1], input.substr(0, c.kept)));
	}
	if (c.at3 == small_file) {
		EXPECT_TRUE(same_bytes(file_contents(kept),
		                       input.substr(0, c.kept)));
		close(kept);
	}
}

INSTANTIATE_TEST_SUITE_P(Drop, FailingOutput,
                         testing::ValuesIn(output_failures),
                         [](const auto &info) { return info.param.name; });

// Descriptor 3 is the input, open for reading only, so its write fails;
// dropping it as an output must not end the input for the others.
TEST(FailingOutput, ThatIsAlsoTheInputStaysOpenAsTheInput)
{
	Pipe healthy = make_pipe();
	int file = temp_file(input);
	int read_only = open(("/proc/self/fd/" + std::to_string(file)).c_str(),
	                     O_RDONLY | O_CLOEXEC);
	close(file);
	Outcome r = run({.args = {"-r", "3", "3", "4"},
	                 .wires = {{3, read_only}, {4, healthy.w}}},
	                -1, {}, {healthy.r});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "write - closing fd: Bad file descriptor\n");
	EXPECT_TRUE(same_bytes(r.out[0], input));
}

// With stderr itself listed, each report must come before its close.
TEST(FailingOutput, ReportsReachAStderrThatIsAlsoAnOutput)
{
	Pipe healthy = make_pipe();
	Outcome dropped = run({.args = {"2", "4"},
	                       .wires = {{0, temp_file(input)}, {4, healthy.w}},
	                       .faults = "w1=EIO",
	                       .binary = VORN_FAULTS_BIN},
	                      -1, {}, {healthy.r});
	EXPECT_EQ(dropped.err, "write - closing fd: Input/output error\n");
	EXPECT_TRUE(same_bytes(dropped.out[0], input));

	Outcome unread = run({.args = {"2"}, .wires = {{0, -1}}}, -1, {}, {});
	EXPECT_EQ(unread.err, "read: Bad file descriptor\n");
	EXPECT_EQ(unread.status, 1);
}

TEST(FailingOutput, DrawsNoReportWhenNothingIsRelayed)
{
	Pipe in = make_pipe();
	Outcome r = run(
	        {.args = {"3", "4"}, .wires = {{0, in.r}, {3, -1}, {4, -1}}},
	        in.w, "", {});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST(FailingOutput, BrokenPipeWithDefaultDispositionEndsTheTool)
{
	Pipe in = make_pipe(), gone = make_pipe(), healthy = make_pipe();
	close(gone.r);
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{0, in.r}, {3, gone.w}, {4, healthy.w}}},
	                in.w, input, {healthy.r});
	EXPECT_EQ(r.signal, SIGPIPE);
	EXPECT_EQ(r.err, "");
}

TEST(FailingOutput, AllDroppedStillReadsTheInputToItsEnd)
{
	const std::string big = random_bytes(1 << 20);
	Pipe in = make_pipe();
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{0, in.r},
	                           {3, open("/dev/full", O_WRONLY | O_CLOEXEC)},
	                           {4, -1}}},
	                in.w, big, {});
	EXPECT_EQ(r.fed, big.size());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "write - closing fd: No space left on device\n"
	                 "write - closing fd: Bad file descriptor\n");
}

TEST(FailingOutput, IsClosedAtOnce)
{
	Pipe in = make_pipe(), healthy = make_pipe();
	Child child =
	        start({.args = {"3", "4"},
	               .wires = {{0, in.r},
	                         {3, open("/dev/full", O_WRONLY | O_CLOEXEC)},
	                         {4, healthy.w}}});
	write_all(in.w, "chunk");
	// Once 4 has the chunk, 3 (earlier in the table) has been dealt with.
	ASSERT_EQ(read_within(healthy.r, 10000), "chunk");
	const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd/";
	EXPECT_FALSE(std::filesystem::exists(fds + "3"));
	EXPECT_TRUE(std::filesystem::exists(fds + "4"));
	Outcome r = pump(child, in.w, "", {healthy.r});
	EXPECT_EQ(r.status, 0) << r.err;
}

struct InputFailure {
	const char *name;
	std::string faults;
	std::string err;
	int status;
	size_t relayed;
};

// clang-format off
const InputFailure input_failures[] = {
	{"closed", "", "read: Bad file descriptor\n", 1, 0},
	{"directory", "", "read: Is a directory\n", 1, 0},
	{"fails_at_third_read", "r3=EIO", "read: Input/output error\n", 1, 8192},
	{"interrupted_reads_repeat", "r1=EINTR,r2=EINTR,r4=EINTR,r5=EINTR", "", 0,
	 10000},
	{"not_ready_waits", "r2=EAGAIN", "", 0, 10000},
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
	Pipe a = make_pipe(), b = make_pipe();
	int in = c.name == std::string("closed") ? -1
	         : c.name == std::string("directory")
	                 ? open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
	                 : temp_file(input);
	Launch l{.args = {"-r", "7", "3", "4"},
	         .wires = {{7, in}, {3, a.w}, {4, b.w}}};
	if (!c.faults.empty()) {
		l.binary = VORN_FAULTS_BIN;
		l.faults = c.faults;
	}

	Outcome r = run(l, -1, {}, {a.r, b.r});

	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.err, c.err);
	EXPECT_TRUE(same_bytes(r.out[0], input.substr(0, c.relayed)));
	EXPECT_TRUE(same_bytes(r.out[1], input.substr(0, c.relayed)));
}

INSTANTIATE_TEST_SUITE_P(Read, FailingInput, testing::ValuesIn(input_failures),
                         [](const auto &info) { return info.param.name; });

// Descriptors shared with a process that made them non-blocking must not
// lose data: the tool waits for them instead.
TEST(NonBlocking, OutputWaitsForAPausingReader)
{
	const std::string big = random_bytes(1 << 20);
	Pipe out = make_pipe(), healthy = make_pipe();
	set_nonblock(out.w);
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, temp_file(big)}, {3, out.w}, {4, healthy.w}}});
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	Outcome r = pump(child, -1, {}, {out.r, healthy.r});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(r.out[0], big));
	EXPECT_TRUE(same_bytes(r.out[1], big));
}

// Each piece must come through while the writer still pauses, not when
// it closes.
TEST(NonBlocking, InputWaitsForAPausingWriter)
{
	Pipe in = make_pipe(), out = make_pipe();
	set_nonblock(in.r);
	Child child = start({.args = {"3"}, .wires = {{0, in.r}, {3, out.w}}});
	for (const char *piece : {"one ", "two ", "three"}) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		write_all(in.w, piece);
		EXPECT_EQ(read_within(out.r, 5000), piece);
	}
	Outcome r = pump(child, in.w, "", {out.r});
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
		Pipe in = make_pipe(), out = make_pipe();
		set_nonblock(output ? out.w : in.r);
		fcntl(out.w, F_SETPIPE_SZ, 4096);
		Child child = start(
		        {.args = {"3"}, .wires = {{0, in.r}, {3, out.w}}});
		// An output waits once its pipe is full; an input at once.
		if (output)
			write_all(in.w, std::string(3 * 4096, 'x'));
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		long before = cpu_ticks(child.pid);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		long spent = cpu_ticks(child.pid) - before;
		EXPECT_LT(spent, ticks_per_second / 10)
		        << (output ? "output" : "input") << ": " << spent
		        << " ticks of CPU in half a second of waiting";
		Outcome r = pump(child, in.w, "", {out.r});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out[0].size(), output ? 3 * 4096u : 0u);
	}
}

} // namespace
