// The relay: every listed output gets every byte, chunk by chunk.
#include "fixture.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The parameter is the tool's argument list, descriptor numbers as text, so a new case needs only
// another vector in the instantiation below.
class Listed : public testing::TestWithParam<std::vector<std::string>> {};

// Descriptors 1, 3, 4 and 7 are pipes; only the listed ones get the input.
TEST_P(Listed, OutputsGetTheInputAndTheOthersNothing)
{
	const std::vector<std::string> &args = GetParam();
	const std::string input = random_bytes(300000);
	const int numbers[] = {1, 3, 4, 7};
	Launch l{.args = args, .input = input};
	std::vector<int> reads;
	for (int fd : numbers) {
		Ends out = output_pipe();
		// All four pipes are wired in every case, so a stray write to an unlisted descriptor
		// arrives as bytes the test sees. Wires and reads follow the order of numbers, which lets
		// r.out[i] stand for numbers[i] below.
		l.wires.push_back({fd, out.tool});
		reads.push_back(out.test);
	}

	Outcome r = run(l, reads);

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (size_t i = 0; i < reads.size(); i++) {
		bool listed =
		        std::find(args.begin(), args.end(),
		                  std::to_string(numbers[i])) != args.end();
		EXPECT_TRUE(same_bytes(r.out[i], listed ? input : ""))
		        << "fd " << numbers[i];
	}
}

INSTANTIATE_TEST_SUITE_P(Relay, Listed,
                         testing::Values(std::vector<std::string>{"3", "4",
                                                                  "7"},
                                         std::vector<std::string>{"1", "3"},
                                         std::vector<std::string>{"7"}),
                         [](const auto &info) {
	                         // Builds fds_3_4_7 from 3, 4 and 7: gtest wants unique names of
	                         // letters, digits and underscores.
	                         std::string name = "fds";
	                         for (const std::string &a : info.param)
		                         name += "_" + a;
	                         return name;
                         });

TEST(Relay, EmptyInputWritesNothing)
{
	Ends in = input_pipe(), a = output_pipe(), b = output_pipe();
	// Closed before the tool starts, so its first read meets end of file instead of waiting.
	close(in.test);
	Outcome r = run({.args = {"3", "4"},
	                 .wires = {{0, in.tool}, {3, a.tool}, {4, b.tool}}},
	                {a.test, b.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, (std::vector<std::string>{"", ""}));
}

// The size of the next record, or -1 when none comes in time.
ssize_t next_record(int fd)
{
	// Twice the 4096-byte chunk, because recv cuts a record to the buffer: two chunks sent as one
	// write would still show as 8192.
	char buf[8192];
	Stall stall{started};
	if (!await_readable(fd, stall, "no record"))
		return -1;
	return recv(fd, buf, sizeof buf, 0);
}

std::vector<size_t> record_sizes(int fd)
{
	std::vector<size_t> sizes;
	ssize_t n;
	// Stops at end of file (0) and on a time-out (-1) alike, so a relay that stalls shows as a
	// list that is too short.
	while ((n = next_record(fd)) > 0)
		sizes.push_back(n);
	return sizes;
}

// Sequenced-packet sockets keep each write's boundary, so the records they
// deliver are the writes the tool made.
TEST(Relay, WritesEachChunkAsReadInOneWritePerOutput)
{
	Ends a = socket_pair(SOCK_SEQPACKET), b = socket_pair(SOCK_SEQPACKET);
	Child from_file = start({.args = {"3", "4"},
	                         .wires = {{0, temp_file(random_bytes(10000))},
	                                   {3, a.tool},
	                                   {4, b.tool}}});
	const std::vector<size_t> file_chunks = {4096, 4096, 1808};
	EXPECT_EQ(record_sizes(a.test), file_chunks);
	EXPECT_EQ(record_sizes(b.test), file_chunks);
	Outcome f = pump(from_file, {a.test, b.test});
	EXPECT_EQ(f.status, 0) << f.err;

	// From a pipe, a chunk is whatever one read returned.
	Ends in = input_pipe(), c = socket_pair(SOCK_SEQPACKET);
	Child child =
	        start({.args = {"3"}, .wires = {{0, in.tool}, {3, c.tool}}});
	// Each record is awaited before the next write; otherwise the pipe could hand the 10 bytes and
	// the 1 to a single read, as 11.
	for (size_t size : {10, 1, 4096, 300}) {
		write_all(in.test, std::string(size, 'x'));
		EXPECT_EQ(next_record(c.test), static_cast<ssize_t>(size))
		        << "a read of " << size << " bytes";
	}
	close(in.test);
	Outcome r = pump(child, {c.test});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

TEST(Relay, WritesADescriptorListedTwiceOncePerListing)
{
	const std::string input = random_bytes(10000);
	Ends out = output_pipe();
	Outcome r = run({.args = {"3", "3"},
	                 .wires = {{0, temp_file(input)}, {3, out.tool}}},
	                {out.test});
	// The 10000 bytes make chunks of 4096, 4096 and 1808. Each is expected twice in a row before
	// the next, not the whole input repeated.
	const std::string c1 = input.substr(0, 4096),
	                  c2 = input.substr(4096, 4096),
	                  c3 = input.substr(8192);
	EXPECT_TRUE(same_bytes(r.out[0], c1 + c1 + c2 + c2 + c3 + c3));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Relay, WritesBackToAnInputThatIsAlsoListed)
{
	Ends sock = socket_pair(SOCK_STREAM), out = output_pipe();
	write_all(sock.test, "ping");
	// Ends only the sending direction: the tool reads ping and then end of file, while the test
	// can still receive the echo on the same socket.
	shutdown(sock.test, SHUT_WR);
	Outcome r = run({.args = {"-r", "3", "3", "4"},
	                 .wires = {{3, sock.tool}, {4, out.tool}}},
	                {sock.test, out.test});
	EXPECT_EQ(r.out, (std::vector<std::string>{"ping", "ping"}));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
