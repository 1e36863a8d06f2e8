#include "failure_rows.hpp"

#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"
#include "strace_faults.hpp"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string input = random_bytes(10000); // chunks of 4096, 4096, 1808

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

// One run of row `c` under `wrapper`, the fault build given `faults`;
// what descriptor 3 kept is put in `kept`.
Outcome run_output_row(const OutputFailure &c, const std::string &faults,
                       const std::vector<std::string> &wrapper,
                       std::string *kept)
{
	Made at3 = c.make();
	Ends healthy = output_pipe();
	std::vector<int> outs = {healthy.test};
	if (at3.test >= 0 && !at3.is_file)
		outs.push_back(at3.test);

	Outcome r = run({.args = c.args,
	                 .wires = {{0, temp_file(input)},
	                           {3, at3.tool},
	                           {4, healthy.tool}},
	                 .faults = faults,
	                 .ignore_sigpipe = true,
	                 .file_size_limit = c.file_limit,
	                 .wrapper = wrapper},
	                outs);
	*kept = at3.is_file     ? file_contents(at3.test)
	        : at3.test >= 0 ? r.out[1]
	                        : "";
	if (at3.is_file)
		close(at3.test);
	return r;
}

Outcome run_input_row(const InputFailure &c, const std::string &faults,
                      const std::vector<std::string> &wrapper)
{
	Ends a = output_pipe(), b = output_pipe();

	Outcome r = run({.args = {"-r", "7", "3", "4"},
	                 .wires = {{7, c.make()}, {3, a.tool}, {4, b.tool}},
	                 .faults = faults,
	                 .wrapper = wrapper},
	                {a.test, b.test});
	return r;
}

} // namespace

// clang-format off
const std::vector<OutputFailure> output_failures = {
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
	// An error the C library has no words for is still told by its
	// number.
	{"fails_with_an_unknown_error", pipe_to_test, {"3", "4"}, "3:w1=4000", -1,
	 said(message::write_failed, {"{4000}"}), 0},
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
	// The close's report is a write of its own, before the other
	// output's interrupted one.
	{"close_of_a_drop_fails_then_another_is_interrupted", full_device, {"3", "4"},
	 "3:c1=EIO,4:w2=EINTR", -1,
	 said(message::write_failed, {"{ENOSPC}"}) +
	 said(message::close_failed, {"{EIO}"}), 0},
	// stderr is written as an output is: a report interrupted, not
	// ready or taken in part is finished; one refused for good is lost,
	// and nothing else changes.
	{"report_interrupted_is_repeated", closed_fd, {"3", "4"}, "2:w1=EINTR", -1,
	 said(message::write_failed, {"{EBADF}"}), 0},
	{"report_not_ready_is_repeated", closed_fd, {"3", "4"}, "2:w1=EAGAIN", -1,
	 said(message::write_failed, {"{EBADF}"}), 0},
	{"report_taken_in_part_is_finished", closed_fd, {"3", "4"}, "2:w1=+10,2:w2=+1", -1,
	 said(message::write_failed, {"{EBADF}"}), 0},
	{"report_refused_is_lost", closed_fd, {"3", "4"}, "2:w1=EIO", -1, "", 0},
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

void check_output_failure(const OutputFailure &c, Way way)
{
	std::string kept;
	auto attempt = [&](const std::string &faults,
	                   const std::vector<std::string> &wrapper) {
		return run_output_row(c, faults, wrapper, &kept);
	};
	const Injected in =
	        way == Way::fault_build
	                ? Injected{attempt(c.faults, {}), {}}
	                : injected_by_strace(
	                          c.faults, [&](const auto &wrapper) {
		                          return attempt("", wrapper);
	                          });
	const Outcome &r = in.outcome;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, worded(r, c.err));
	ASSERT_FALSE(r.out.empty()) << "the row did not run";
	EXPECT_TRUE(same_bytes(r.out[0], without_holes(input, 4, in.holes)))
	        << "fd 4";
	const std::string want =
	        held(c.kept, std::count(c.args.begin(), c.args.end(), "3"));
	EXPECT_TRUE(same_bytes(kept, without_holes(want, 3, in.holes)))
	        << "fd 3";
}

// clang-format off
const std::vector<InputFailure> input_failures = {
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

void check_input_failure(const InputFailure &c, Way way)
{
	const Outcome r =
	        way == Way::fault_build
	                ? run_input_row(c, c.faults, {})
	                : injected_by_strace(c.faults, [&](const auto
	                                                           &wrapper) {
		                  return run_input_row(c, "", wrapper);
	                  }).outcome;
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.err, worded(r, c.err));
	ASSERT_EQ(r.out.size(), 2U) << "the row did not run";
	EXPECT_TRUE(same_bytes(r.out[0], input.substr(0, c.relayed)));
	EXPECT_TRUE(same_bytes(r.out[1], input.substr(0, c.relayed)));
}
