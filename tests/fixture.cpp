#include "fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef VORN_EMULATOR
const char *const emulator = VORN_EMULATOR;
#else
const char *const emulator = nullptr;
#endif

const std::vector<std::string> usage_lines = {
        std::string("vorn from kestrum version ") + VORN_VERSION,
        "Copyright (c) 2026 kestrum",
        "Licensed under the MIT License",
        "",
        "Usage: vorn [options] fd [fd ...]",
        "Options:",
        " -h              display this help",
        " -r fd           fd to read from",
};

const std::string usage_text = [] {
	std::string s;
	for (const std::string &line : usage_lines)
		s += line + "\n";
	return s;
}();

std::vector<pid_t> started;

// The vorn under test: the one built, or the one VORN_BINARY names (an
// installed /usr/bin/vorn, say).  The fault build is always the built one.
const char *tool_binary()
{
	const char *chosen = getenv("VORN_BINARY");
	return chosen != nullptr && *chosen != '\0' ? chosen : VORN_BIN;
}

namespace {

// The tests write to tools that may have quit; they check for that by
// counting what was taken, not by dying.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

[[noreturn]] void die(const char *what)
{
	perror(what);
	_exit(127);
}

bool wired(const Launch &l, int target)
{
	return std::any_of(l.wires.begin(), l.wires.end(),
	                   [=](const Wire &w) { return w.target == target; });
}

// In the child: put each source at its target without one clobbering
// another, close everything else, and run the tool.
[[noreturn]] void exec_tool(const Launch &l, std::vector<Wire> wires,
                            const char *path, std::vector<char *> &argv)
{
	int top = 2;
	for (const Wire &w : wires)
		top = std::max(top, w.target);
	for (Wire &w : wires)
		if (w.source >= 0 &&
		    (w.source = fcntl(w.source, F_DUPFD_CLOEXEC, top + 1)) ==
		            -1)
			die("F_DUPFD");
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	for (int fd = 0; fd <= top; fd++) {
		auto w = std::find_if(
		        wires.begin(), wires.end(),
		        [=](const Wire &x) { return x.target == fd; });
		int src = w != wires.end() ? w->source : fd < 2 ? null : -1;
		if (src >= 0 ? dup2(src, fd) == -1
		             : close(fd) == -1 && errno != EBADF)
			die("dup2");
	}
	close_range(top + 1, ~0U, 0);

	// A group of its own, so that a test that gives up can end the tool
	// together with any wrapper it runs under.
	setpgid(0, 0);
	signal(SIGPIPE, l.ignore_sigpipe ? SIG_IGN : SIG_DFL);
	if (l.file_size_limit >= 0) {
		rlimit r = {static_cast<rlim_t>(l.file_size_limit),
		            static_cast<rlim_t>(l.file_size_limit)};
		signal(SIGXFSZ, l.default_sigxfsz ? SIG_DFL : SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &r);
	}
	unsetenv("VORN_FAULTS_LOG");
	if (l.faults.empty()) {
		unsetenv("VORN_FAULTS");
	} else {
		setenv("VORN_FAULTS", l.faults.c_str(), 1);
		setenv("VORN_FAULTS_LOG", std::to_string(faults_log_fd).c_str(),
		       1);
	}
	execvp(path, argv.data());
	die("exec");
}

} // namespace

Child start(const Launch &l)
{
	std::vector<Wire> wires = l.wires;
	Ends err{-1, -1}, in{-1, -1};
	if (!wired(l, 2)) {
		err = output_pipe();
		wires.push_back({2, err.tool});
	}
	if (!wired(l, 0) && !l.input.empty()) {
		in = input_pipe();
		wires.push_back({0, in.tool});
	}
	Ends log{-1, -1};
	if (!l.faults.empty()) {
		log = output_pipe();
		wires.push_back({faults_log_fd, log.tool});
	}

	// Everything the child needs is allocated before the fork.  Run bare,
	// the tool sees itself as "vorn"; under a wrapper, as its real path.
	const char *binary = l.faults.empty() ? tool_binary() : VORN_FAULTS_BIN;
	std::vector<std::string> words = l.wrapper;
	words.push_back(l.wrapper.empty() ? "vorn" : binary);
	words.insert(words.end(), l.args.begin(), l.args.end());
	std::vector<char *> argv(words.size() + 1, nullptr);
	std::transform(words.begin(), words.end(), argv.begin(),
	               [](std::string &w) { return w.data(); });
	const char *path = l.wrapper.empty() ? binary : l.wrapper[0].c_str();

	pid_t pid = fork();
	if (pid == 0)
		exec_tool(l, wires, path, argv);
	EXPECT_NE(pid, -1) << strerror(errno);
	for (const Wire &w : wires)
		if (w.source >= 0)
			close(w.source);
	started.push_back(pid);
	return {pid,        err.test, in.test, l.input,
	        l.patience, l.faults, log.test};
}

namespace {

std::vector<std::string> split(const std::string &list, char at)
{
	std::vector<std::string> parts;
	for (size_t from = 0; from <= list.size();) {
		size_t to = std::min(list.find(at, from), list.size());
		parts.push_back(list.substr(from, to - from));
		from = to + 1;
	}
	return parts;
}

// Read what the fault build injected.  A row that ran to its end got
// every fault it names, each as named: one that came as another, or never
// came, would let it prove nothing.
void check_injected(const Child &child, Outcome &r)
{
	r.injected = read_all(child.injected);
	close(child.injected);
	if (r.status < 0)
		return;
	for (const std::string &fault : split(child.faults, ','))
		EXPECT_NE(("\n" + r.injected).find("\n" + fault + "\n"),
		          std::string::npos)
		        << "the fault build was asked for " << fault
		        << " and injected: '" << r.injected << "'";
}

// Hand the tool the next piece of its input; the feed closes once all is
// taken, or once the tool can take no more.
void feed_some(const Child &child, int &feed, Outcome &r)
{
	std::string_view rest = std::string_view(child.input).substr(r.fed);
	ssize_t w = write(feed, rest.data(),
	                  std::min<size_t>(rest.size(), 1 << 16));
	if (w > 0)
		r.fed += w;
	if ((w == -1 && errno != EAGAIN) || r.fed == child.input.size())
		close(std::exchange(feed, -1));
}

// Take what collected descriptor `i` (stderr, when it is the last of
// `outs`) has delivered; it closes at its end or when the sink has seen
// enough.
void take(std::vector<int> &outs, size_t i, const Sink &sink,
          std::vector<std::string> &got, Outcome &r)
{
	char buf[1 << 16];
	ssize_t n = read(outs[i], buf, sizeof buf);
	bool keep = n > 0 || (n == -1 && errno == EAGAIN);
	if (n > 0 && i + 1 == outs.size())
		r.err.append(buf, n);
	else if (n > 0 && sink)
		keep = sink(i, {buf, static_cast<size_t>(n)});
	else if (n > 0)
		got[i].append(buf, n);
	if (!keep)
		close(std::exchange(outs[i], -1));
}

// Wait for the tool to end, for as long as it makes progress: then end
// its whole group.  Returns the wait status.
int wait_for(const Child &child)
{
	int status = 0;
	Stall stall{{child.pid}, child.patience};
	if (!await_patiently(stall, [&] {
		    return waitpid(child.pid, &status, WNOHANG) != 0;
	    })) {
		ADD_FAILURE() << "the tool did not end: " << stall.why();
		kill(-child.pid, SIGKILL);
		waitpid(child.pid, &status, 0);
	}
	return status;
}

// The descriptors pump() waits on: the feed while it is open, then every
// collected descriptor still open.
std::vector<pollfd> watched(int feed, const std::vector<int> &outs)
{
	std::vector<pollfd> p;
	if (feed >= 0)
		p.push_back({feed, POLLOUT, 0});
	for (int fd : outs)
		if (fd >= 0)
			p.push_back({fd, POLLIN, 0});
	return p;
}

} // namespace

Outcome pump(const Child &child, std::vector<int> outs, const Sink &sink)
{
	Outcome r;
	r.fault_build = !child.faults.empty();
	std::vector<std::string> got(outs.size());
	outs.push_back(child.err);
	int feed = child.feed;
	if (feed >= 0)
		set_nonblock(feed);

	Stall stall{{child.pid}, child.patience};
	for (std::vector<pollfd> p; !(p = watched(feed, outs)).empty();) {
		if (poll_patiently(p.data(), p.size(), stall) == 0) {
			ADD_FAILURE() << "the tool " << stall.why()
			              << ": nothing written, nothing taken; "
			              << r.fed << " bytes fed, stderr so far: '"
			              << r.err << "'";
			kill(-child.pid, SIGKILL);
			break;
		}
		for (const pollfd &q : p) {
			if (q.revents == 0)
				continue;
			if (q.fd == feed)
				feed_some(child, feed, r);
			else
				take(outs,
				     std::find(outs.begin(), outs.end(), q.fd) -
				             outs.begin(),
				     sink, got, r);
		}
	}
	for (int fd : outs)
		if (fd >= 0)
			close(fd);
	if (feed >= 0)
		close(feed);

	int status = wait_for(child);
	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	else
		r.signal = WTERMSIG(status);
	if (!sink)
		r.out = std::move(got);
	if (child.injected >= 0)
		check_injected(child, r);
	return r;
}

Outcome run(const Launch &launch, std::vector<int> outs)
{
	return pump(start(launch), std::move(outs));
}

std::string read_all(int fd)
{
	std::string s;
	char buf[1 << 16];
	Stall stall{started};
	for (;;) {
		if (!await_readable(fd, stall,
		                    "no data and no end of file after " +
		                            std::to_string(s.size()) +
		                            " bytes"))
			return s;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return s;
		s.append(buf, n);
	}
}

std::string read_some(int fd)
{
	pollfd p = {fd, POLLIN, 0};
	Stall stall{started};
	char buf[1 << 16];
	ssize_t n = poll_patiently(&p, 1, stall) == 1
	                    ? read(fd, buf, sizeof buf)
	                    : 0;
	return std::string(buf, std::max<ssize_t>(n, 0));
}

void write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t n = write(fd, data.data(), data.size());
		if (n <= 0) {
			ADD_FAILURE() << "write: " << strerror(errno);
			return;
		}
		data.remove_prefix(n);
	}
}

std::string random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	std::generate(s.begin(), s.end(),
	              [&] { return static_cast<char>(gen()); });
	return s;
}

testing::AssertionResult same_bytes(std::string_view got, std::string_view want)
{
	auto at =
	        std::mismatch(got.begin(), got.end(), want.begin(), want.end());
	if (at.first == got.end() && at.second == want.end())
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << "got " << got.size() << " bytes, want " << want.size()
	       << "; they differ from offset " << (at.first - got.begin());
}

testing::AssertionResult installed(const std::string &tool)
{
	const char *path = getenv("PATH");
	std::istringstream dirs(path == nullptr ? "" : path);
	for (std::string dir; std::getline(dirs, dir, ':');)
		if (access(dir.append("/").append(tool).c_str(), X_OK) == 0)
			return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << tool
	       << " is not installed: tests/install-deps.sh installs it";
}

std::string temp_path(const std::string &name)
{
	static int made = 0;
	return testing::TempDir() + "vorn_" + name + "_" +
	       std::to_string(getpid()) + "_" + std::to_string(made++);
}

std::string take_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	std::string s = read_all(fd);
	close(fd);
	unlink(path.c_str());
	return s;
}
