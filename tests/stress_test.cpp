// Heavy runs, labelled "stress": a gigabyte through readers of different
// speeds, a thousand outputs, and failures in the middle of long streams.
// Every output is checked by a digest of what it received.
#include "fixture.hpp"
#include "fork_keeping.h"
#include "messages.hpp"
#include "reports.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr size_t chunk = 4096;
constexpr size_t digest_size = 8;

// Incremental 64-bit FNV-1a: enough to tell a damaged stream from the
// input, with nothing to install.
struct Digest {
	uint64_t h = 14695981039346656037U;
	void add(const void *p, size_t n)
	{
		const auto *b = static_cast<const unsigned char *>(p);
		for (size_t i = 0; i < n; i++)
			h = (h ^ b[i]) * 1099511628211U;
	}
	std::string hex() const
	{
		char s[2 * digest_size + 1];
		snprintf(s, sizeof s, "%016llx",
		         static_cast<unsigned long long>(h));
		return s;
	}
};

std::string digest(std::string_view s)
{
	Digest d;
	d.add(s.data(), s.size());
	return d.hex();
}

// What each collected descriptor delivered, digested as it comes.
struct Digests {
	std::vector<Digest> of;
	std::vector<size_t> sizes;
	explicit Digests(size_t n) : of(n), sizes(n) {}
	// A sink for pump(); descriptor `quit` is closed once it has
	// delivered `quit_after` bytes, like a reader that has seen enough.
	Sink sink(size_t quit = SIZE_MAX, size_t quit_after = 0)
	{
		return [this, quit, quit_after](size_t i, std::string_view b) {
			of[i].add(b.data(), b.size());
			sizes[i] += b.size();
			return i != quit || sizes[i] < quit_after;
		};
	}
};

// The same pseudo-random bytes for the writer and any checker.
void fill(std::vector<char> &block, uint64_t &state)
{
	for (size_t i = 0; i + 8 <= block.size(); i += 8) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		memcpy(block.data() + i, &state, 8);
	}
}

// Shared with the reader and writer processes of the gigabyte run.  The
// counts are 32-bit, which every architecture has lock-free (armel and
// mipsel have no lock-free 64-bit atomics, and one that takes a lock is
// not shared across processes): a reader gets a gigabyte, no more.
struct Shared {
	std::atomic<uint32_t> got[8];
	char digest[9][2 * digest_size + 1]; // the readers', then the input's
};

[[noreturn]] void reader(int fd, Shared *sh, int i, size_t size,
                         std::chrono::microseconds pause)
{
	Digest digest;
	std::vector<char> buf(size);
	ssize_t n;
	uint64_t reads = 0;
	while ((n = read(fd, buf.data(), buf.size())) > 0) {
		sh->got[i] += static_cast<uint32_t>(n);
		digest.add(buf.data(), n);
		if (++reads % 256 == 0)
			std::this_thread::sleep_for(pause);
	}
	snprintf(sh->digest[i], sizeof sh->digest[i], "%s",
	         digest.hex().c_str());
	_exit(n == 0 ? 0 : 1);
}

// Stops at its first failed write, saying so once: the tool that should
// take the input has gone.
[[noreturn]] void writer(Shared *sh, int fd, size_t total)
{
	Digest digest;
	std::vector<char> block(1 << 16);
	uint64_t state = 88172645463325252U;
	for (size_t sent = 0; sent < total;) {
		fill(block, state);
		digest.add(block.data(), block.size());
		for (size_t at = 0; at < block.size();) {
			ssize_t n =
			        write(fd, block.data() + at, block.size() - at);
			if (n <= 0) {
				fprintf(stderr, "writer: %s after %zu bytes\n",
				        strerror(errno), sent + at);
				_exit(1);
			}
			at += n;
		}
		sent += block.size();
	}
	snprintf(sh->digest[8], sizeof sh->digest[8], "%s",
	         digest.hex().c_str());
	_exit(0);
}

// The gigabyte run: a writer process feeds the tool, eight reader
// processes of different read sizes and pauses drain its outputs.
struct Gigabyte {
	static constexpr size_t total = size_t(1) << 30;
	static_assert(total < UINT32_MAX);
	static constexpr int readers = 8;
	static constexpr int stopped = 5; // the reader stopped for a while
	Shared *sh = nullptr;
	Child child{};
	std::vector<pid_t> helpers{};
	int capacity = 0; // of a reader's pipe

	void begin()
	{
		sh = static_cast<Shared *>(
		        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
		             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
		ASSERT_NE(sh, MAP_FAILED);
		new (sh) Shared{};
		// On armel by the kernel's helpers, which work on any memory.
		ASSERT_TRUE(sh->got[0].is_lock_free());
		Ends in = input_pipe();
		std::vector<Ends> outs;
		Launch l{.wires = {{0, in.tool}}};
		for (int i = 0; i < readers; i++) {
			outs.push_back(output_pipe());
			l.args.push_back(std::to_string(3 + i));
			l.wires.push_back({3 + i, outs[i].tool});
		}
		capacity = fcntl(outs[stopped].test, F_GETPIPE_SZ);
		child = start(l);
		for (int i = 0; i < readers; i++) {
			size_t size =
			        i == stopped ? chunk : size_t(1024) << (i % 5);
			auto pause = std::chrono::microseconds(i % 3 * 50);
			pid_t pid = fork_keeping(outs[i].test);
			if (pid == 0)
				reader(outs[i].test, sh, i, size, pause);
			helpers.push_back(pid);
			close(outs[i].test);
		}
		pid_t pid = fork_keeping(in.test);
		if (pid == 0)
			writer(sh, in.test, total);
		helpers.push_back(pid);
		close(in.test);
	}

	void give_up(const std::string &why)
	{
		ADD_FAILURE() << why;
		kill(-child.pid, SIGKILL);
		for (pid_t pid : helpers)
			kill(pid, SIGKILL);
	}

	uint64_t received() const
	{
		uint64_t sum = 0;
		for (int i = 0; i < readers; i++)
			sum += sh->got[i];
		return sum;
	}

	// Whether `pid` has ended, without reaping it.
	static bool ended(pid_t pid)
	{
		siginfo_t info{};
		return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) ==
		               0 &&
		       info.si_pid == pid;
	}

	// Whether every reader has ended: each has had all the tool gave.
	bool readers_ended() const
	{
		for (int i = 0; i < readers; i++)
			if (!ended(helpers[i]))
				return false;
		return true;
	}

	// Wait until `done` says so, for as long as the readers get bytes or
	// the tool and its helpers make progress; else give up.  A tool that
	// ends early is no reason to stop waiting: its readers then end
	// short, and the counts and digests say so.
	bool await(const std::function<bool()> &done, const char *what)
	{
		uint64_t last = received();
		std::vector<pid_t> watched = helpers;
		watched.push_back(child.pid);
		Stall watch{watched, 20};
		if (await_patiently(watch, [&] {
			    if (received() != last) {
				    last = received();
				    watch.news();
			    }
			    return done();
		    }))
			return true;
		give_up(std::string("the readers got nothing ") + what +
		        ": the tool and its helpers " + watch.why() +
		        ", after " + std::to_string(last) + " bytes in all");
		return false;
	}

	// Stop the slow reader at 64 MiB until the others run dry behind it;
	// returns what each reader had then.
	std::vector<uint64_t> stall()
	{
		if (!await(
		            [&] {
			            return sh->got[stopped] >= 64U << 20 ||
			                   ended(helpers[stopped]);
		            },
		            "before reader 5 had 64 MiB"))
			return {};
		kill(helpers[stopped], SIGSTOP);
		std::vector<uint64_t> seen(readers), now(readers);
		do {
			if (ended(child.pid)) {
				give_up("the tool ended while reader 5 was "
				        "stopped");
				return {};
			}
			seen = now;
			std::this_thread::sleep_for(300ms);
			for (int i = 0; i < readers; i++)
				now[i] = sh->got[i];
		} while (seen != now);
		kill(helpers[stopped], SIGCONT);
		return now;
	}

	// Wait for every reader to end, then for the tool and the writer;
	// returns the tool's outcome.
	Outcome end()
	{
		await([&] { return readers_ended(); },
		      "before every reader had ended");
		Outcome r = pump(child, {});
		for (pid_t pid : helpers) {
			int status = 0;
			waitpid(pid, &status, 0);
			EXPECT_TRUE(WIFEXITED(status) &&
			            WEXITSTATUS(status) == 0)
			        << "helper " << pid;
		}
		return r;
	}
};

TEST(Stress, GigabyteThroughReadersOfDifferentSpeedsStaysInLockStep)
{
	Gigabyte g;
	ASSERT_NO_FATAL_FAILURE(g.begin());
	std::vector<uint64_t> stalled = g.stall();
	// A reader may be stopped between a read and counting it: allow its
	// one read as well as its pipe and the chunk in flight.
	for (size_t i = 0; i < stalled.size(); i++)
		EXPECT_LE(stalled[i], stalled[Gigabyte::stopped] + g.capacity +
		                              chunk + chunk)
		        << "reader " << i << " ran ahead of the stopped one";
	Outcome r = g.end();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (int i = 0; !stalled.empty() && i < Gigabyte::readers; i++) {
		EXPECT_EQ(g.sh->got[i], Gigabyte::total) << "reader " << i;
		EXPECT_STREQ(g.sh->digest[i], g.sh->digest[8])
		        << "reader " << i;
	}
	munmap(g.sh, sizeof(Shared));
}

// Reads `fd`, a one-page non-blocking pipe of the tool's, a chunk at a
// time and only once the tool waits for it: in poll, with bytes in the
// pipe.  Each read empties the pipe, so the bytes came from a write after
// the last read, and this is a wait of its own: sh->got[2] counts them.
[[noreturn]] void waited_reader(int fd, Shared *sh, pid_t tool)
{
	Digest digest;
	std::vector<char> buf(chunk);
	ssize_t n;
	for (;;) {
		// Bytes, or the tool's end closed; then, for bytes, the tool
		// in poll, unless it closes its end first.
		pollfd p = {fd, POLLIN, 0};
		poll(&p, 1, -1);
		while ((p.revents & POLLHUP) == 0 && !in_poll_now(tool)) {
			sched_yield();
			poll(&p, 1, 0);
		}
		if ((n = read(fd, buf.data(), buf.size())) <= 0)
			break;
		sh->got[0] += static_cast<uint32_t>(n);
		sh->got[2] += (p.revents & POLLHUP) == 0 ? 1 : 0;
		digest.add(buf.data(), n);
	}
	snprintf(sh->digest[0], sizeof sh->digest[0], "%s",
	         digest.hex().c_str());
	_exit(n == 0 ? 0 : 1);
}

// Past any count of waits or chunks the model checker can reach: 800 MiB
// through a non-blocking pipe of one page whose reader takes each chunk
// only once the tool waits for it, beside a blocking pipe read at once.
// A relay that drops an output after its 100,000th wait, or 200,000th
// chunk, fails here: both outputs must get every byte, at least 200,000
// waits counted.  Under an emulator each wait takes far longer, and the
// count is the same on every architecture.
TEST(Stress, ALongStreamWaitedForChunkByChunkIsWhole)
{
	if (emulator != nullptr)
		GTEST_SKIP()
		        << "200,000 waits under " << emulator
		        << " take too long; the count is the same natively";
	constexpr size_t total = size_t(800) << 20;
	auto *sh = static_cast<Shared *>(
	        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
	             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(sh, MAP_FAILED);
	new (sh) Shared{};
	Ends in = input_pipe(), waited = output_pipe(), fast = output_pipe();
	fcntl(waited.tool, F_SETPIPE_SZ, 4096);
	set_nonblock(waited.tool);
	Child child = start(
	        {.args = {"3", "4"},
	         .wires = {{0, in.tool}, {3, waited.tool}, {4, fast.tool}}});
	std::vector<pid_t> helpers;
	helpers.push_back(fork_keeping(waited.test));
	if (helpers.back() == 0)
		waited_reader(waited.test, sh, child.pid);
	helpers.push_back(fork_keeping(fast.test));
	if (helpers.back() == 0)
		reader(fast.test, sh, 1, 1 << 16, std::chrono::microseconds(0));
	helpers.push_back(fork_keeping(in.test));
	if (helpers.back() == 0)
		writer(sh, in.test, total);
	for (int fd : {waited.test, fast.test, in.test})
		close(fd);

	uint64_t last = 0;
	std::vector<pid_t> watched = helpers;
	watched.push_back(child.pid);
	Stall watch{watched, 20};
	if (!await_patiently(watch, [&] {
		    const uint64_t now = uint64_t{sh->got[0]} + sh->got[1];
		    if (now != last) {
			    last = now;
			    watch.news();
		    }
		    return Gigabyte::ended(helpers[0]) &&
		           Gigabyte::ended(helpers[1]);
	    })) {
		ADD_FAILURE() << "the readers got nothing: the tool and its "
		                 "helpers "
		              << watch.why() << ", after " << last << " bytes";
		kill(-child.pid, SIGKILL);
		for (pid_t pid : helpers)
			kill(pid, SIGKILL);
	}
	Outcome r = pump(child, {});
	for (pid_t pid : helpers) {
		int status = 0;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		        << "helper " << pid;
	}
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(sh->got[i], total) << "fd " << 3 + i;
		EXPECT_STREQ(sh->digest[i], sh->digest[8]) << "fd " << 3 + i;
	}
	EXPECT_GE(sh->got[2], 200000U) << "waits counted for fd 3";
	munmap(sh, sizeof(Shared));
}

TEST(Stress, AThousandOutputsAllGetTheInput)
{
	constexpr int k = 1000;
	rlimit r;
	getrlimit(RLIMIT_NOFILE, &r);
	r.rlim_cur = r.rlim_max;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
	ASSERT_GE(r.rlim_cur, rlim_t(4 * k)) << "too few descriptors allowed";

	const std::string input = random_bytes(1 << 20, 7);
	Launch l{.wires = {{0, temp_file(input)}}};
	std::vector<int> reads;
	for (int i = 0; i < k; i++) {
		Ends p = output_pipe();
		l.args.push_back(std::to_string(3 + i));
		l.wires.push_back({3 + i, p.tool});
		reads.push_back(p.test);
	}

	Digests d(k);
	Outcome o = pump(start(l), reads, d.sink());

	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, "");
	const std::string want = digest(input);
	for (int i = 0; i < k; i++)
		ASSERT_EQ(d.of[i].hex(), want) << "fd " << 3 + i;
}

TEST(Stress, AReaderThatQuitsIsDroppedAndTheOthersGetEverything)
{
	const std::string input = random_bytes(64 << 20, 3);
	Ends a = output_pipe(), b = output_pipe(), c = output_pipe();
	Child child = start({.args = {"3", "4", "5"},
	                     .wires = {{0, temp_file(input)},
	                               {3, a.tool},
	                               {4, b.tool},
	                               {5, c.tool}},
	                     .ignore_sigpipe = true});

	Digests d(3);
	Outcome o = pump(child, {a.test, b.test, c.test}, d.sink(0, 100000));

	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, worded(o, said(message::write_failed, {"{EPIPE}"})));
	EXPECT_EQ(d.of[1].hex(), digest(input));
	EXPECT_EQ(d.of[2].hex(), digest(input));
}

TEST(Stress, AFileAtItsSizeLimitOnOneOutputLeavesTheOthersWhole)
{
	const std::string input = random_bytes(16 << 20, 4);
	constexpr size_t limit = 1000000;
	int file = temp_file();
	Ends b = output_pipe(), c = output_pipe();
	Child child = start({.args = {"3", "4", "5"},
	                     .wires = {{0, temp_file(input)},
	                               {3, dup(file)},
	                               {4, b.tool},
	                               {5, c.tool}},
	                     .file_size_limit = limit});

	Digests d(2);
	Outcome o = pump(child, {b.test, c.test}, d.sink());

	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, said(message::short_write,
	                      {std::to_string(limit % chunk), "4096"}));
	EXPECT_EQ(digest(file_contents(file)), digest(input.substr(0, limit)));
	EXPECT_EQ(d.of[0].hex(), digest(input));
	EXPECT_EQ(d.of[1].hex(), digest(input));
	close(file);
}

} // namespace
