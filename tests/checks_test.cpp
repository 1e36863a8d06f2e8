// The tool's costs, seen from outside: memcheck finds no error and no
// allocation on any path, and strace finds exactly one read per chunk and
// one write per output and chunk, and no other call while relaying.
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Why memcheck cannot watch the tool here, or "" where it can.  On i386
// valgrind needs the C library's debug symbols, which only a multiarch
// package brings; several ports have no valgrind at all.
std::string memcheck_cannot()
{
	if (emulator != nullptr)
		return std::string("valgrind cannot run the tool under ") +
		       emulator + ", only watch the emulator";
	if (!installed("valgrind"))
		return "valgrind is not installed";
	const Outcome r = run({.args = {"-h"}, .wrapper = {"valgrind", "-q"}});
	if (r.status == 1 && r.err == usage_text)
		return "";
	// Its own words, "valgrind:  Fatal error at startup: ..." over a few
	// lines, up to the first that says nothing.
	std::istringstream lines(r.err);
	std::string why = "valgrind cannot start the tool here:";
	for (std::string line; std::getline(lines, line);) {
		line = std::regex_replace(line, std::regex("^(valgrind:)? *"),
		                          "");
		if (line.empty() && why.back() != ':')
			break;
		if (!line.empty())
			why += " " + line;
	}
	return why;
}

// VORN_MEMCHECK says what to do where memcheck cannot run: AUTO (or
// unset) skips saying why, ON fails, OFF skips without looking.
std::string memcheck_mode()
{
	const char *mode = getenv("VORN_MEMCHECK");
	return mode == nullptr ? "AUTO" : mode;
}

struct Path {
	const char *name;
	std::vector<std::string> args;
	std::string err; // the tool's whole stderr
	int status;
	bool usage_follows;
};

// clang-format off
const Path paths[] = {
	{"relay", {"3", "4"}, "", 0, false},
	{"usage", {"-h"}, "", 1, true},
	{"no_operand", {}, said(message::no_fds, {}), 1, true},
	{"invalid_fd", {"3", "x"}, said(message::invalid_fd, {"x"}), 1, true},
	// The option parser's refusals, led by the name the tool was started
	// by: under valgrind, its path.
	{"unknown_option", {"-x", "3"}, said(message::invalid_option, {"NAME", "x"}), 1,
	 true},
	{"missing_argument", {"-r"},
	 said(message::missing_argument, {"NAME"}), 1, true},
	// perror on a stderr of no orientation allocated a stream of its
	// own; main fixes the orientation first.
	{"failed_and_short_writes", {"60", "7", "5", "4"},
	 said(message::write_failed, {"{EBADF}"}) +
	 said(message::write_failed, {"{ENOSPC}"}) +
	 said(message::short_write, {"1000", "4096"}), 0, false},
	{"failed_read", {"-r", "9", "3"}, said(message::read_failed, {"{EBADF}"}), 1, false},
};
// clang-format on

void PrintTo(const Path &p, std::ostream *os)
{
	*os << p.name;
}

class Memcheck : public testing::TestWithParam<Path> {};

// Descriptor 2 is a socket, open for reading and writing as a terminal
// usually is: that is where the C library's error report would allocate.
TEST_P(Memcheck, FindsNoErrorAndNoAllocation)
{
	const std::string mode = memcheck_mode();
	ASSERT_TRUE(mode == "AUTO" || mode == "ON" || mode == "OFF")
	        << "VORN_MEMCHECK is '" << mode << "', not AUTO, ON or OFF";
	if (mode == "OFF")
		GTEST_SKIP() << "VORN_MEMCHECK=OFF";
	const std::string why_not = memcheck_cannot();
	if (!why_not.empty() && (mode == "AUTO" || emulator != nullptr))
		GTEST_SKIP() << why_not;
	ASSERT_EQ(why_not, "") << "with VORN_MEMCHECK=ON";
	const Path &p = GetParam();
	Ends err = socket_pair(SOCK_STREAM), log = output_pipe(),
	     a = output_pipe(), b = output_pipe();
	int file = temp_file();
	// The report goes to a pipe: a file would be cut short by the size
	// limit that makes the short write.
	Launch l{.args = p.args,
	         .wires = {{0, temp_file(random_bytes(100000))},
	                   {2, err.tool},
	                   {3, a.tool},
	                   {4, b.tool},
	                   {5, dup(file)},
	                   {7, dev_full()},
	                   {20, log.tool}},
	         .file_size_limit = 1000,
	         .wrapper = {"valgrind", "--log-fd=20", "--error-exitcode=99"}};

	Outcome r = run(l, {err.test, log.test, a.test, b.test});
	close(file);

	EXPECT_EQ(r.status, p.status) << r.out[0];
	const std::string said =
	        std::regex_replace(worded(r, p.err), std::regex("^NAME:"),
	                           std::string(tool_binary()) + ":");
	EXPECT_EQ(r.out[0], said + (p.usage_follows ? usage_text : ""));
	const std::string &report = r.out[1];
	EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos)
	        << report;
	EXPECT_NE(report.find("total heap usage: 0 allocs"), std::string::npos)
	        << report;
}

INSTANTIATE_TEST_SUITE_P(Paths, Memcheck, testing::ValuesIn(paths),
                         [](const auto &info) { return info.param.name; });

class Syscalls : public testing::TestWithParam<int> {};

// 1 MiB from a file to k outputs at /dev/null: 257 reads (the last finds
// the end), 256 whole writes per output, nothing else while relaying, and
// then one close per output, in table order.
TEST_P(Syscalls, AreOneReadPerChunkAndOneWritePerOutputAndChunk)
{
	const int k = GetParam();
	ASSERT_TRUE(installed("strace"));
	const std::string log = temp_path("strace");
	Launch l{.wires = {{0, temp_file(random_bytes(1 << 20))}},
	         .wrapper = {"strace", "-o", log}};
	std::vector<std::string> final_closes;
	for (int i = 0; i < k; i++) {
		l.args.push_back(std::to_string(3 + i));
		l.wires.push_back(
		        {3 + i, open("/dev/null", O_WRONLY | O_CLOEXEC)});
		final_closes.push_back("close(" + std::to_string(3 + i) +
		                       ") = 0");
	}

	Outcome r = run(l);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(r.err, "");

	std::istringstream trace(take_file(log));
	const std::regex input_read(R"(read\(0, .*, 4096\) += (\d+))");
	const std::regex chunk_write(R"(write\((\d+), .*, 4096\) += 4096)");
	const std::regex allowed(
	        R"((read|write|close|exit_group)\(.*|\+\+\+ exited with 0 \+\+\+)");
	// Under an emulator, strace also sees the emulator's own heap at
	// times, growing as it translates code, and (qemu 11's, for a 32-bit
	// ARM tool) the wake-ups of its own threads as it exits: the tool
	// makes no such call (memcheck and this test prove it natively), so
	// those are left out.
	const std::regex emulator_own(
	        R"((brk|mmap|munmap|mremap|mprotect|madvise|futex)\(.*)");
	int reads = 0;
	std::vector<int> writes(3 + k);
	std::vector<std::string> after_last_read;
	std::string line, last_read;
	bool relaying = false;
	while (std::getline(trace, line)) {
		std::smatch m;
		if (std::regex_match(line, m, input_read)) {
			relaying = true;
			reads++;
			last_read = m[1];
			after_last_read.clear();
			continue;
		}
		if (!relaying || (emulator != nullptr &&
		                  std::regex_match(line, emulator_own)))
			continue;
		EXPECT_TRUE(std::regex_match(line, allowed)) << line;
		if (std::regex_match(line, m, chunk_write))
			writes.at(std::stoi(m[1]))++;
		if (line.rfind("exit_group(", 0) != 0 &&
		    line.rfind("+++", 0) != 0)
			after_last_read.push_back(std::regex_replace(
			        line, std::regex(" +"), " "));
	}
	EXPECT_EQ(reads, 257);
	EXPECT_EQ(last_read, "0");
	for (int i = 0; i < k; i++)
		EXPECT_EQ(writes[3 + i], 256) << "fd " << 3 + i;
	EXPECT_EQ(after_last_read, final_closes);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Syscalls, testing::Values(1, 3, 8));

// The kernel's own EINTR, injected by strace into the tool that ships: the
// interrupted write moved nothing, so it is repeated and nothing is lost.
TEST(Syscalls, AnInterruptedWriteIsRepeated)
{
	ASSERT_TRUE(installed("strace"));
	const std::string log = temp_path("strace_eintr");
	const std::string input = random_bytes(10000);
	Ends a = output_pipe(), b = output_pipe();
	Outcome r =
	        run({.args = {"3", "4"},
	             .wires = {{0, temp_file(input)}, {3, a.tool}, {4, b.tool}},
	             .wrapper = {"strace", "-o", log, "-e", "trace=write", "-e",
	                         "inject=write:error=EINTR:when=2+2"}},
	            {a.test, b.test});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(r.out[0], input)) << "fd 3";
	EXPECT_TRUE(same_bytes(r.out[1], input)) << "fd 4";
	const std::string trace = take_file(log);
	EXPECT_NE(trace.find("= -1 EINTR"), std::string::npos) << trace;
}

// How many lines of the growing strace log at `path` match `line`.
size_t lines_matching(const std::string &path, const std::regex &line)
{
	std::ifstream log(path);
	size_t n = 0;
	for (std::string l; std::getline(log, l);)
		n += std::regex_search(l, line) ? 1 : 0;
	return n;
}

// Waits until the strace log at `path` holds `count` lines that match
// `line`, for as long as the traced tool makes progress.
bool log_shows(const std::string &path, const Child &child,
               const std::regex &line, size_t count)
{
	Stall stall{{child.pid}};
	size_t seen = 0;
	return await_patiently(stall, [&] {
		size_t now = lines_matching(path, line);
		if (now > seen)
			stall.news();
		seen = now;
		return seen >= count;
	});
}

// A poll in strace's words, poll's or ppoll's (as an emulator makes it):
// the descriptors it asks about (an entry with a negative number asks
// nothing), its time-out in ms (-1 for none), and its result.  A poll of
// no descriptors, a pause, asks about none.
struct PollCall {
	std::vector<int> fds;
	long timeout_ms;
	long result;

	[[nodiscard]] bool asks(int fd) const
	{
		return std::ranges::find(fds, fd) != fds.end();
	}
};

bool parse_poll(const std::string &line, PollCall &p)
{
	static const std::regex poll_line(
	        R"(^p?poll\((\[[^\]]*\]|NULL), \d+, (-?\d+|NULL|\{tv_sec=(\d+), tv_nsec=(\d+)\}).*\) += (-?\d+))");
	static const std::regex entry(R"(\{fd=(-?\d+))");
	std::smatch m;
	if (!std::regex_search(line, m, poll_line))
		return false;
	p.fds.clear();
	const std::string set = m[1];
	for (std::sregex_iterator e(set.begin(), set.end(), entry), end;
	     e != end; ++e)
		if (const int fd = std::stoi((*e)[1]); fd >= 0)
			p.fds.push_back(fd);
	if (m[2] == "NULL")
		p.timeout_ms = -1;
	else if (m[3].matched)
		p.timeout_ms = std::stol(m[3]) * 1000 +
		               (std::stol(m[4]) + 999999) / 1000000;
	else
		p.timeout_ms = std::stol(m[2]);
	p.result = std::stol(m[5]);
	return true;
}

// The tool's waits, in strace's log of the tool that ships: the input's
// wait has no time-out, as only data or its end can end it, and a full
// output's write is tried again at least once a second, counted in the
// time-outs of the polls between two writes to it, not timed.  A tool
// that woke for its input every second, or tried an output again every
// 5 s, fails here however loaded the machine is.
TEST(Syscalls, WaitForTheInputWithNoTimeOutAndTryAFullOutputEverySecond)
{
	ASSERT_TRUE(installed("strace"));
	const std::string log = temp_path("strace_waits");
	Ends in = input_pipe(), out = output_pipe();
	set_nonblock(in.tool);
	set_nonblock(out.tool);
	fcntl(out.tool, F_SETPIPE_SZ, 4096);
	const size_t fits = fcntl(out.tool, F_GETPIPE_SZ);
	Child child = start({.args = {"3"},
	                     .wires = {{0, in.tool}, {3, out.tool}},
	                     .wrapper = {"strace", "-o", log, "-e",
	                                 "trace=read,write,poll,ppoll"}});
	// The input, empty, is waited for; then the output fills, and is
	// tried again three times before it is drained.
	EXPECT_TRUE(
	        log_shows(log, child, std::regex(R"(^read\(0, .*EAGAIN)"), 1))
	        << "the empty input was never read";
	const std::string input = random_bytes(fits + size_t{2} * 4096, 7);
	write_all(in.test, input);
	close(in.test);
	EXPECT_TRUE(log_shows(log, child,
	                      std::regex(R"(^write\(3, .*= -1 EAGAIN)"), 3))
	        << "the full output was not tried again three times";
	Outcome r = pump(child, {out.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(same_bytes(r.out[0], input));

	std::istringstream trace(take_file(log));
	int input_waits = 0;
	long waited_ms = 0; // in polls of 3 that timed out, since its write
	for (std::string line; std::getline(trace, line);) {
		PollCall p{};
		if (line.rfind("write(3,", 0) == 0)
			waited_ms = 0;
		if (!parse_poll(line, p))
			continue;
		if (p.asks(0)) {
			input_waits++;
			EXPECT_EQ(p.timeout_ms, -1) << line;
		} else if (p.asks(3)) {
			EXPECT_GE(p.timeout_ms, 1) << line;
			waited_ms += p.result == 0 ? p.timeout_ms : 0;
			EXPECT_LE(waited_ms, 1000)
			        << "fd 3 waited for " << waited_ms
			        << " ms since its last write: " << line;
		}
	}
	EXPECT_GE(input_waits, 1) << "the input was never waited for";
}

} // namespace
