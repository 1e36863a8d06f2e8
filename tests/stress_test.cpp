// Heavy runs, labelled "stress": a gigabyte through readers of different
// speeds, a thousand outputs, and failures in the middle of long streams.
// Every output is checked by a digest of what it received.
#include "fixture.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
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
	uint64_t h = 14695981039346656037u;
	void add(const void *p, size_t n)
	{
		const auto *b = static_cast<const unsigned char *>(p);
		for (size_t i = 0; i < n; i++)
			h = (h ^ b[i]) * 1099511628211u;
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

struct Drained {
	std::vector<std::string> digests; // of what each descriptor delivered
	std::vector<size_t> sizes;
	std::string err;
	int status = -1;
};

// Read every descriptor to its end, digesting as the bytes come, and wait
// for the tool.  The descriptor at `quit` is closed once it has delivered
// `quit_after` bytes, like a reader that has seen enough.
Drained drain(Child child, std::vector<int> fds, size_t quit = SIZE_MAX,
              size_t quit_after = 0)
{
	Drained d;
	std::vector<Digest> sha(fds.size());
	d.sizes.assign(fds.size(), 0);
	fds.push_back(child.err);
	std::vector<char> buf(1 << 16);
	for (;;) {
		std::vector<pollfd> p;
		std::vector<size_t> which;
		for (size_t i = 0; i < fds.size(); i++)
			if (fds[i] >= 0) {
				p.push_back({fds[i], POLLIN, 0});
				which.push_back(i);
			}
		if (p.empty())
			break;
		if (poll(p.data(), p.size(), 60000) <= 0) {
			ADD_FAILURE() << "the tool stalled for a minute";
			kill(-child.pid, SIGKILL);
			break;
		}
		for (size_t j = 0; j < p.size(); j++) {
			if (p[j].revents == 0)
				continue;
			size_t i = which[j];
			ssize_t n = read(fds[i], buf.data(), buf.size());
			if (n > 0 && i + 1 == fds.size())
				d.err.append(buf.data(), n);
			else if (n > 0) {
				sha[i].add(buf.data(), n);
				d.sizes[i] += n;
			}
			if (n <= 0 || (i == quit && d.sizes[i] >= quit_after)) {
				close(fds[i]);
				fds[i] = -1;
			}
		}
	}
	for (const Digest &s : sha)
		d.digests.push_back(s.hex());
	int status = wait_for(child.pid);
	d.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return d;
}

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

// Shared with the reader and writer processes of the gigabyte run.
struct Shared {
	std::atomic<uint64_t> got[8];
	char digest[9][2 * digest_size + 1]; // the readers', then the input's
};

[[noreturn]] void reader(Shared *sh, int i, int fd, size_t size,
                         std::chrono::microseconds pause)
{
	Digest sha;
	std::vector<char> buf(size);
	ssize_t n;
	uint64_t reads = 0;
	while ((n = read(fd, buf.data(), buf.size())) > 0) {
		sh->got[i] += n;
		sha.add(buf.data(), n);
		if (++reads % 256 == 0)
			std::this_thread::sleep_for(pause);
	}
	strcpy(sh->digest[i], sha.hex().c_str());
	_exit(n == 0 ? 0 : 1);
}

[[noreturn]] void writer(Shared *sh, int fd, size_t total)
{
	Digest sha;
	std::vector<char> block(1 << 16);
	uint64_t state = 88172645463325252u;
	for (size_t sent = 0; sent < total; sent += block.size()) {
		fill(block, state);
		sha.add(block.data(), block.size());
		write_all(fd, {block.data(), block.size()});
	}
	strcpy(sh->digest[8], sha.hex().c_str());
	_exit(0);
}

// Fork a process that keeps only descriptor `keep` of the test's.
template <typename F> pid_t fork_with(int keep, F body)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (keep > 3)
			close_range(3, keep - 1, 0);
		close_range(keep + 1, ~0U, 0);
		body();
	}
	return pid;
}

TEST(Stress, GigabyteThroughReadersOfDifferentSpeedsStaysInLockStep)
{
	constexpr size_t total = size_t(1) << 30;
	constexpr int stopped = 5;
	auto *sh = static_cast<Shared *>(
	        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
	             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(sh, MAP_FAILED);
	new (sh) Shared{};

	Pipe in = make_pipe();
	std::vector<Pipe> outs;
	Launch l{.wires = {{0, in.r}}};
	for (int i = 0; i < 8; i++) {
		outs.push_back(make_pipe());
		l.args.push_back(std::to_string(3 + i));
		l.wires.push_back({3 + i, outs[i].w});
	}
	const int capacity = fcntl(outs[stopped].r, F_GETPIPE_SZ);
	Child child = start(l);

	std::vector<pid_t> helpers;
	for (int i = 0; i < 8; i++) {
		size_t size = i == stopped ? chunk : size_t(1024) << (i % 5);
		auto pause = std::chrono::microseconds(i % 3 * 50);
		helpers.push_back(fork_with(outs[i].r, [=] {
			reader(sh, i, outs[i].r, size, pause);
		}));
		close(outs[i].r);
	}
	helpers.push_back(fork_with(in.w, [=] { writer(sh, in.w, total); }));
	close(in.w);

	auto give_up = [&](const char *why) {
		ADD_FAILURE() << why;
		kill(-child.pid, SIGKILL);
		for (pid_t pid : helpers)
			kill(pid, SIGKILL);
		for (pid_t pid : helpers)
			waitpid(pid, nullptr, 0);
		drain(child, {});
	};
	const auto deadline = std::chrono::steady_clock::now() + 60s;
	while (sh->got[stopped] < 64u << 20) {
		if (std::chrono::steady_clock::now() > deadline)
			return give_up("reader 5 got less than 64 MiB in 60 s");
		std::this_thread::sleep_for(1ms);
	}
	kill(helpers[stopped], SIGSTOP);
	// Wait for the others to run dry behind the stopped reader.
	std::vector<uint64_t> seen(8), now(8);
	do {
		if (std::chrono::steady_clock::now() > deadline + 60s)
			return give_up("the readers never stalled");
		seen = now;
		std::this_thread::sleep_for(300ms);
		for (int i = 0; i < 8; i++)
			now[i] = sh->got[i];
	} while (seen != now);
	// A reader may be stopped between a read and counting it: allow its
	// one read as well as its pipe and the chunk in flight.
	for (int i = 0; i < 8; i++)
		EXPECT_LE(now[i], now[stopped] + capacity + chunk + chunk)
		        << "reader " << i << " ran ahead of the stopped one";
	kill(helpers[stopped], SIGCONT);

	Drained d = drain(child, {});
	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_EQ(d.err, "");
	for (pid_t pid : helpers) {
		int status;
		waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(sh->got[i], total) << "reader " << i;
		EXPECT_STREQ(sh->digest[i], sh->digest[8]) << "reader " << i;
	}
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
		Pipe p = make_pipe();
		l.args.push_back(std::to_string(3 + i));
		l.wires.push_back({3 + i, p.w});
		reads.push_back(p.r);
	}

	Drained d = drain(start(l), reads);

	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_EQ(d.err, "");
	const std::string want = digest(input);
	for (int i = 0; i < k; i++)
		ASSERT_EQ(d.digests[i], want) << "fd " << 3 + i;
}

TEST(Stress, AReaderThatQuitsIsDroppedAndTheOthersGetEverything)
{
	const std::string input = random_bytes(64 << 20, 3);
	Pipe a = make_pipe(), b = make_pipe(), c = make_pipe();
	Child child = start(
	        {.args = {"3", "4", "5"},
	         .wires = {{0, temp_file(input)}, {3, a.w}, {4, b.w}, {5, c.w}},
	         .ignore_sigpipe = true});

	Drained d = drain(child, {a.r, b.r, c.r}, 0, 100000);

	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_EQ(d.err, "write - closing fd: Broken pipe\n");
	EXPECT_EQ(d.digests[1], digest(input));
	EXPECT_EQ(d.digests[2], digest(input));
}

TEST(Stress, AFullDiskOnOneOutputLeavesTheOthersWhole)
{
	const std::string input = random_bytes(16 << 20, 4);
	constexpr size_t limit = 1000000;
	int file = temp_file();
	Pipe b = make_pipe(), c = make_pipe();
	Child child = start({.args = {"3", "4", "5"},
	                     .wires = {{0, temp_file(input)},
	                               {3, dup(file)},
	                               {4, b.w},
	                               {5, c.w}},
	                     .file_size_limit = limit});

	Drained d = drain(child, {b.r, c.r});

	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_EQ(d.err, "Could not write all data: wrote " +
	                         std::to_string(limit % chunk) +
	                         " of 4096 bytes\n");
	EXPECT_EQ(digest(file_contents(file)), digest(input.substr(0, limit)));
	EXPECT_EQ(d.digests[0], digest(input));
	EXPECT_EQ(d.digests[1], digest(input));
	close(file);
}

} // namespace
