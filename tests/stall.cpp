#include "stall.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Sample {
	long long ticks = 0; // CPU time, with that of reaped children
	bool runnable = false;
};

// What /proc/PID/stat says after the command name, which may hold
// anything: from the state on; "" once the process is gone.
std::string stat_fields(const std::string &pid)
{
	std::ifstream stat("/proc/" + pid + "/stat");
	std::string line;
	if (!std::getline(stat, line))
		return "";
	return line.substr(line.rfind(')') + 1);
}

// Adds what /proc/PID/stat says of one process to `s` when it is watched.
void look_at(const char *pid, const std::vector<pid_t> &watched, Sample &s)
{
	const std::string fields = stat_fields(pid);
	if (fields.empty())
		return; // gone in the meantime
	// The state, the parent, the group, and then (as fields 14 to 17)
	// the times.
	std::istringstream rest(fields);
	char state = '?';
	long long ppid = 0, group = 0, skip = 0, utime = 0, stime = 0,
	          cutime = 0, cstime = 0;
	rest >> state >> ppid >> group;
	for (int field = 6; field <= 13; field++)
		rest >> skip;
	rest >> utime >> stime >> cutime >> cstime;
	const auto self = static_cast<pid_t>(strtol(pid, nullptr, 10));
	if (std::find_if(watched.begin(), watched.end(), [&](pid_t w) {
		    return w == self || w == group;
	    }) == watched.end())
		return;
	s.ticks += utime + stime + cutime + cstime;
	// A process in a disk wait is busy too, and a stopped or traced one
	// is held by the test or its tracer.
	s.runnable |= strchr("RDTt", state) != nullptr;
}

Sample sample(const std::vector<pid_t> &watched)
{
	Sample s;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return {0, true}; // nothing to tell by: never call it a stall
	while (const dirent *d = readdir(proc))
		if (d->d_name[0] >= '0' && d->d_name[0] <= '9')
			look_at(d->d_name, watched, s);
	closedir(proc);
	return s;
}

long long ticks_ms(long long ticks)
{
	return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

char process_state(pid_t pid)
{
	std::istringstream rest(stat_fields(std::to_string(pid)));
	char state = '?';
	rest >> state;
	return state;
}

void Stall::news()
{
	asleep_ms = 0;
	spent = 0;
}

bool Stall::quiet(int ms)
{
	const Sample s = sample(watched);
	const long long grew = last < 0 ? 0 : s.ticks - last;
	last = s.ticks;
	spent += std::max(grew, 0LL);
	if (!s.runnable && grew <= 0)
		asleep_ms += ms;
	const int limit = patience_ms(patience);
	return asleep_ms >= limit || ticks_ms(spent) >= limit;
}

std::string Stall::why() const
{
	if (asleep_ms >= patience_ms(patience))
		return "stalled: asleep for " +
		       std::to_string(asleep_ms / 1000) + " s with no news";
	return "spun through " + std::to_string(ticks_ms(spent) / 1000) +
	       " s of CPU time with no news";
}

int poll_patiently(pollfd *fds, nfds_t n, Stall &stall)
{
	for (;;) {
		const int ms = std::min(look_ms, patience_ms(stall.patience));
		const int ready = poll(fds, n, ms);
		if (ready > 0) {
			stall.news();
			return ready;
		}
		if (ready == -1 && errno != EINTR)
			return 0;
		if (ready == 0 && stall.quiet(ms))
			return 0;
	}
}

bool await_readable(int fd, Stall &stall, const std::string &missing)
{
	pollfd p = {fd, POLLIN, 0};
	if (poll_patiently(&p, 1, stall) == 1)
		return true;
	ADD_FAILURE() << missing << ": the tool " << stall.why();
	return false;
}

bool await_patiently(Stall &stall, const std::function<bool()> &done)
{
	for (int looked = 1; !done(); looked++) {
		if (looked % look_ms == 0 && stall.quiet(look_ms))
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

int patience_ms(int seconds)
{
	if (testing::Test::HasFailure())
		return 1000;
	// A scale past a million (11 days a second) is taken as one, so
	// that no product overflows.
	const char *scale = getenv("VORN_PATIENCE");
	const long times =
	        scale == nullptr
	                ? 1
	                : std::clamp(strtol(scale, nullptr, 10), 1L, 1000000L);
	const long long ms = static_cast<long long>(seconds) * times * 1000;
	return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool in_poll_now(pid_t pid)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	char text[64] = {};
	int fd = open((proc + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
	if (fd >= 0)
		close(fd);
	const long number = n > 0 ? strtol(text, nullptr, 10) : -1;
#ifdef SYS_poll
	if (number == SYS_poll)
		return true;
#endif
	if (number == SYS_ppoll)
		return true;
	fd = open((proc + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
	const ssize_t w = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
	if (fd >= 0)
		close(fd);
	return w > 0 && std::string_view(text, w) == "do_sys_poll";
}

bool waits_in_poll(pid_t pid)
{
	Stall stall{{pid}};
	return await_patiently(stall, [&] { return in_poll_now(pid); });
}

// Whether the process comes to sleep and stays asleep for 100 looks in a
// row, before it stalls: blocked in a call.
bool comes_to_sleep(pid_t pid)
{
	Stall stall{{pid}};
	int asleep = 0;
	return await_patiently(stall, [&] {
		asleep = process_state(pid) == 'S' ? asleep + 1 : 0;
		return asleep == 100;
	});
}
