// Telling a hung process from a slow one.  A test that waits for news
// from the tool (bytes, an end of file, its exit) gives up only when the
// processes it waits on have stalled: asleep for the test's patience
// with no news, or spinning through that much CPU time with none.  One
// that is runnable, or that ran, is only starved, as it is on a loaded,
// emulated or valgrind-watched machine, and is waited for.
#ifndef VORN_TESTS_STALL_HPP
#define VORN_TESTS_STALL_HPP

#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

struct Stall {
	// The processes watched: each pid, and every member of a process
	// group whose leader it is (the tool and anything it runs under).
	std::vector<pid_t> watched;
	int patience = 10;   // seconds, scaled by patience_ms()
	long asleep_ms = 0;  // waited with the watched asleep, since news
	long long spent = 0; // their CPU clock ticks since news
	long long last = -1; // their CPU clock ticks at the last look

	void news();
	// The test waited `ms` with no news: true once the watched stalled.
	bool quiet(int ms);
	std::string why() const;
};

// The state /proc/PID/stat gives (R, S, Z, ...), or '?' once it is gone.
char process_state(pid_t pid);

// The longest a test waits before it looks at the watched again.
constexpr int look_ms = 250;

// A poll that waits for as long as the watched make progress: the
// number of ready descriptors, or 0 once they have stalled.
int poll_patiently(pollfd *fds, nfds_t n, Stall &stall);

// Wait until `fd` has data or its end, for as long as the watched make
// progress.  Once they have stalled, fails the test with "`missing`: the
// tool stalled: ..." and returns false.
bool await_readable(int fd, Stall &stall, const std::string &missing);

// Look every millisecond until `done` says so, for as long as the watched
// make progress (`done` may call stall.news() itself): true when done,
// false once they have stalled.
bool await_patiently(Stall &stall, const std::function<bool()> &done);

// How long to be patient, in milliseconds: `seconds` times the scale
// VORN_PATIENCE gives (a whole number, 1 by default, for builders that
// run the suite much slower than a workstation), or a second once the
// test has failed, so that a broken tool is not waited for again and
// again for the same cause.
int patience_ms(int seconds);

// Whether `pid` is blocked in poll now, as /proc says: by the number of
// the call it is in, or by the kernel function it sleeps in, which an
// emulator's poll shows too (the number it shows is the host's, not this
// architecture's).
bool in_poll_now(pid_t pid);

// Whether `pid` comes to block in poll before it stalls anywhere else.
bool waits_in_poll(pid_t pid);

// Whether `pid` comes to sleep and stays asleep for 100 looks in a row,
// before it stalls: blocked in a call.
bool comes_to_sleep(pid_t pid);

#endif
