// The reports on stderr, which is a descriptor like any output: each line
// reaches it whole, in one write where it fits a pipe's atomic write, and
// a stderr that is slow, non-blocking or has a send time-out gets every
// report once it takes it, as a blocking one would.
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A stderr that is full as the tool starts: the test's end, and what was
// put in it to fill it, which the test reads back before the reports.
struct FullStderr {
	Ends ends;
	std::string filler;
};

// Fill through the tool's end, without blocking whatever its flags.
std::string fill(int fd)
{
	const int flags = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	std::string filler;
	const std::string block(512, 'f');
	for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;)
		filler.append(block, 0, static_cast<size_t>(n));
	fcntl(fd, F_SETFL, flags);
	return filler;
}

// A pipe another program left non-blocking, as Node.js, CI runners and
// supervisors do, with a slow logger at its other end.
FullStderr full_non_blocking_pipe()
{
	Ends e = output_pipe();
	fcntl(e.tool, F_SETPIPE_SZ, 4096);
	set_nonblock(e.tool);
	return {e, fill(e.tool)};
}

FullStderr full_non_blocking_socket()
{
	Ends e = unix_stream();
	set_nonblock(e.tool);
	return {e, fill(e.tool)};
}

// A journal's or ssh's socket: blocking, with a send time-out, so that a
// stop of the tool fails its blocked write with EINTR.
FullStderr full_socket_with_send_timeout()
{
	Ends e = unix_stream();
	timeval t = {10, 0};
	setsockopt(e.tool, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
	return {e, fill(e.tool)};
}

struct SlowStderr {
	const char *name;
	FullStderr (*make)();
	bool blocking;
	bool stopped; // stopped and continued while it waits on stderr
};

const SlowStderr slow_stderrs[] = {
        {"non_blocking_pipe", full_non_blocking_pipe, false, false},
        {"non_blocking_socket", full_non_blocking_socket, false, false},
        {"non_blocking_pipe_stopped", full_non_blocking_pipe, false, true},
        {"socket_with_send_timeout_stopped", full_socket_with_send_timeout,
         true, true},
};

void PrintTo(const SlowStderr &c, std::ostream *os)
{
	*os << c.name;
}

class SlowStderrs : public testing::TestWithParam<SlowStderr> {};

// fd 3 a pipe whose reader has gone, with SIGPIPE ignored: its drop report
// meets a full stderr, which the test drains only once the tool waits on
// it.  The report must come then, once, and the other output get
// everything.
TEST_P(SlowStderrs, GetTheReportOnceTheyTakeIt)
{
	const SlowStderr &c = GetParam();
	FullStderr err = c.make();
	ASSERT_FALSE(err.filler.empty()) << "stderr took nothing to fill it";
	Ends gone = output_pipe(), healthy = output_pipe();
	close(gone.test);
	const std::string input = random_bytes(3 * 4096 + 100, 31);
	Child child = start({.args = {"3", "4"},
	                     .wires = {{0, temp_file(input)},
	                               {2, err.ends.tool},
	                               {3, gone.tool},
	                               {4, healthy.tool}},
	                     .ignore_sigpipe = true});
	ASSERT_TRUE(c.blocking ? comes_to_sleep(child.pid)
	                       : waits_in_poll(child.pid))
	        << "never waited on its full stderr";
	for (int i = 0; c.stopped && i < 20; i++) {
		kill(child.pid, SIGSTOP);
		std::this_thread::sleep_for(2ms);
		kill(child.pid, SIGCONT);
		std::this_thread::sleep_for(5ms);
	}
	Outcome r = pump(child, {healthy.test, err.ends.test});

	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(same_bytes(r.out[0], input));
	EXPECT_EQ(r.out[1], err.filler + worded(r, said(message::write_failed,
	                                                {"{EPIPE}"})));
}

INSTANTIATE_TEST_SUITE_P(Reports, SlowStderrs, testing::ValuesIn(slow_stderrs),
                         [](const auto &info) { return info.param.name; });

// Whether `records` are `lines`, each line that fits PIPE_BUF in a record
// of its own and a longer one whole, in order, in as many as it takes.
testing::AssertionResult one_write_each(const std::vector<std::string> &records,
                                        const std::vector<std::string> &lines)
{
	size_t at = 0;
	for (size_t i = 0; i < lines.size(); i++) {
		const std::string &line = lines[i];
		std::string whole;
		const size_t first = at;
		while (at < records.size() && whole.size() < line.size())
			whole += records[at++];
		if (whole != line)
			return testing::AssertionFailure()
			       << "line " << i << " (" << line.size()
			       << " bytes) came as records " << first << " to "
			       << at << ": "
			       << same_bytes(whole, line).message();
		if (line.size() <= PIPE_BUF && at - first != 1)
			return testing::AssertionFailure()
			       << "line " << i << " (" << line.size()
			       << " bytes) came in " << at - first
			       << " writes, not one";
	}
	if (at != records.size())
		return testing::AssertionFailure()
		       << records.size() - at << " records after the "
		       << lines.size() << " lines, the first '"
		       << records[at].substr(0, 80) << "'";
	return testing::AssertionSuccess();
}

// An operand of `size` bytes that is no number, and the line refusing
// it, of `size` + 21 bytes.
std::string operand(size_t size)
{
	return std::string(size - 1, '7') + "x";
}

std::string refusal(size_t size)
{
	return said(message::invalid_fd, {operand(size)});
}

struct ReportedRun {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> lines; // worded as the reports' tables are
	bool usage_follows;             // and the usage text after them
	int status;
	long file_size_limit;
};

// The refusals' lengths: a line of 300 bytes is more than a small buffer
// holds; one of 4096 is PIPE_BUF; one of 8192 and one of 12,021 take two
// and three pieces of PIPE_BUF, and more than a buffer of 8 KiB.
const ReportedRun reported_runs[] = {
        {"refused_operand_of_279",
         {"3", operand(279)},
         {refusal(279)},
         true,
         1,
         -1},
        {"refused_operand_of_4075",
         {operand(4075)},
         {refusal(4075)},
         true,
         1,
         -1},
        {"refused_operand_of_8171",
         {operand(8171)},
         {refusal(8171)},
         true,
         1,
         -1},
        {"refused_operand_of_12000",
         {operand(12000)},
         {refusal(12000)},
         true,
         1,
         -1},
        {"drops_and_a_short_write",
         {"5", "6", "7", "9"},
         {said(message::write_failed, {"{EBADF}"}),
          said(message::write_failed, {"{ENOSPC}"}),
          said(message::short_write, {"1904", "4096"})},
         false,
         0,
         6000},
};

void PrintTo(const ReportedRun &c, std::ostream *os)
{
	*os << c.name;
}

class ReportLines : public testing::TestWithParam<ReportedRun> {};

// stderr a sequenced-packet socket, whose reader gets each write as a
// record: a line split into writes arrives in pieces, among which
// another writer's lines could come.  5 is closed, 6 /dev/full, 7 a file
// at its limit, 9 a pipe that must get everything.
TEST_P(ReportLines, EachReachStderrInOneWrite)
{
	const ReportedRun &c = GetParam();
	Ends err = socket_pair(SOCK_SEQPACKET), healthy = output_pipe();
	const std::string input = random_bytes(10000, 32);
	const int file = temp_file();
	std::vector<std::string> records;
	std::string healthy_got;
	Outcome r = pump(start({.args = c.args,
	                        .wires = {{0, temp_file(input)},
	                                  {2, err.tool},
	                                  {5, -1},
	                                  {6, dev_full()},
	                                  {7, dup(file)},
	                                  {9, healthy.tool}},
	                        .file_size_limit = c.file_size_limit}),
	                 {healthy.test, err.test},
	                 [&](size_t i, std::string_view bytes) {
		                 if (i == 1)
			                 records.emplace_back(bytes);
		                 else
			                 healthy_got += bytes;
		                 return true;
	                 });
	close(file);

	std::vector<std::string> lines;
	for (const std::string &l : c.lines)
		lines.push_back(worded(r, l));
	if (c.usage_follows)
		lines.push_back(usage_text);
	EXPECT_EQ(r.status, c.status);
	EXPECT_TRUE(one_write_each(records, lines));
	EXPECT_TRUE(same_bytes(healthy_got, c.status == 0 ? input : ""));
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportLines, testing::ValuesIn(reported_runs),
                         [](const auto &info) { return info.param.name; });

} // namespace
