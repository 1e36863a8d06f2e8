#include "fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string usage_text = "vorn from kestrum version " VORN_VERSION "\n"
                               "Copyright (c) 2026 kestrum\n"
                               "Licensed under the MIT License\n"
                               "\n"
                               "Usage: vorn [options] fd [fd ...]\n"
                               "Options:\n"
                               " -h              display this help\n"
                               " -r fd           fd to read from\n";

namespace {

// The tests write to tools that may have quit; they check for that by
// counting what was taken, not by dying.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

[[noreturn]] void die(const char *what)
{
	perror(what);
	_exit(127);
}

// In the child: put each source at its target without one clobbering
// another, close everything else, and run the tool.
[[noreturn]] void exec_tool(const Launch &l, int err_w, std::vector<int> &tmp,
                            const char *path, std::vector<char *> &argv)
{
	int top = 2;
	for (const Wire &w : l.wires)
		top = std::max(top, w.target);
	for (size_t i = 0; i < l.wires.size(); i++)
		if (l.wires[i].source >= 0 &&
		    (tmp[i] = fcntl(l.wires[i].source, F_DUPFD_CLOEXEC,
		                    top + 1)) == -1)
			die("F_DUPFD");
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	int std_fds[3] = {null, null, err_w};
	for (int fd = 0; fd <= top; fd++) {
		int src = fd < 3 ? std_fds[fd] : -1;
		for (size_t i = 0; i < l.wires.size(); i++)
			if (l.wires[i].target == fd)
				src = tmp[i];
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
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &r);
	}
	if (l.faults.empty())
		unsetenv("VORN_FAULTS");
	else
		setenv("VORN_FAULTS", l.faults.c_str(), 1);
	execvp(path, argv.data());
	die("exec");
}

} // namespace

Child start(const Launch &l)
{
	bool err_wired =
	        std::any_of(l.wires.begin(), l.wires.end(),
	                    [](const Wire &w) { return w.target == 2; });
	Pipe err = err_wired ? Pipe{-1, -1} : make_pipe();

	// Everything the child needs is allocated before the fork.  Run bare,
	// the tool sees itself as "vorn"; under a wrapper, as its real path.
	std::vector<std::string> words = l.wrapper;
	words.push_back(l.wrapper.empty() ? "vorn" : l.binary);
	words.insert(words.end(), l.args.begin(), l.args.end());
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	const char *path = l.wrapper.empty() ? l.binary : l.wrapper[0].c_str();
	std::vector<int> tmp(l.wires.size(), -1);

	pid_t pid = fork();
	if (pid == 0)
		exec_tool(l, err.w, tmp, path, argv);
	EXPECT_NE(pid, -1) << strerror(errno);
	for (const Wire &w : l.wires)
		if (w.source >= 0)
			close(w.source);
	if (err.w >= 0)
		close(err.w);
	return {pid, err.r};
}

Outcome pump(Child child, int feed, std::string_view input,
             std::vector<int> outs)
{
	Outcome r;
	r.out.resize(outs.size());
	outs.push_back(child.err);
	std::vector<std::string> got(outs.size());
	if (feed >= 0) {
		set_nonblock(feed);
		if (input.empty())
			close(std::exchange(feed, -1));
	}

	for (;;) {
		std::vector<pollfd> p;
		if (feed >= 0)
			p.push_back({feed, POLLOUT, 0});
		for (int fd : outs)
			if (fd >= 0)
				p.push_back({fd, POLLIN, 0});
		if (p.empty())
			break;
		int ready = poll(p.data(), p.size(), 30000);
		if (ready <= 0) {
			ADD_FAILURE() << "the tool stalled for 30 s";
			kill(-child.pid, SIGKILL);
			break;
		}
		for (const pollfd &q : p) {
			if (q.revents == 0)
				continue;
			if (q.fd == feed) {
				size_t n = std::min<size_t>(
				        input.size() - r.fed, 1 << 16);
				ssize_t w =
				        write(feed, input.data() + r.fed, n);
				if (w > 0)
					r.fed += w;
				if ((w == -1 && errno != EAGAIN) ||
				    r.fed == input.size())
					close(std::exchange(feed, -1));
				continue;
			}
			auto at = std::find(outs.begin(), outs.end(), q.fd);
			char buf[1 << 16];
			ssize_t n = read(q.fd, buf, sizeof buf);
			if (n > 0)
				got[at - outs.begin()].append(buf, n);
			else if (n == 0 || errno != EAGAIN)
				close(std::exchange(*at, -1));
		}
	}
	for (int fd : outs)
		if (fd >= 0)
			close(fd);
	if (feed >= 0)
		close(feed);

	int status = wait_for(child.pid);
	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	else
		r.signal = WTERMSIG(status);
	r.err = got.back();
	got.pop_back();
	r.out = std::move(got);
	return r;
}

int wait_for(pid_t pid)
{
	int status = 0;
	for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited++) {
		if (waited == 30000) {
			ADD_FAILURE() << "the tool did not end within 30 s";
			kill(-pid, SIGKILL);
			waitpid(pid, &status, 0);
			break;
		}
		usleep(1000);
	}
	return status;
}

Outcome run(const Launch &launch, int feed, std::string_view input,
            std::vector<int> outs)
{
	return pump(start(launch), feed, input, std::move(outs));
}

Pipe make_pipe()
{
	int fds[2];
	EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
	return {fds[0], fds[1]};
}

Pipe make_socketpair(int type)
{
	int fds[2];
	EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0)
	        << strerror(errno);
	return {fds[0], fds[1]};
}

int temp_file(std::string_view contents)
{
	int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	EXPECT_GE(fd, 0) << strerror(errno);
	write_all(fd, contents);
	lseek(fd, 0, SEEK_SET);
	return fd;
}

std::string file_contents(int fd)
{
	std::string s;
	char buf[1 << 16];
	ssize_t n;
	for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
		s.append(buf, n);
	return s;
}

std::string read_all(int fd)
{
	std::string s;
	char buf[1 << 16];
	for (;;) {
		pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 30000) != 1) {
			ADD_FAILURE() << "no end of file within 30 s, after "
			              << s.size() << " bytes";
			return s;
		}
		ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return s;
		s.append(buf, n);
	}
}

std::string read_within(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	char buf[1 << 16];
	ssize_t n = poll(&p, 1, ms) == 1 ? read(fd, buf, sizeof buf) : 0;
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
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
