// Runs the built vorn as a child process with descriptors wired at chosen
// numbers, and collects what it writes and how it ends.
#ifndef VORN_TESTS_FIXTURE_HPP
#define VORN_TESTS_FIXTURE_HPP

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

// Descriptor `source` of the test becomes `target` in the tool; a source
// of -1 leaves `target` closed.  Descriptors 0 and 1 that are not wired
// are /dev/null; descriptor 2 is a pipe back to the test unless wired.
struct Wire {
	int target;
	int source;
};

struct Launch {
	std::vector<std::string> args; // after argv[0], which is "vorn"
	std::vector<Wire> wires; // the sources are handed over: closed here
	bool ignore_sigpipe = false;
	long file_size_limit = -1;        // RLIMIT_FSIZE, with SIGXFSZ ignored
	std::string faults;               // VORN_FAULTS, for the fault build
	std::vector<std::string> wrapper; // a command to run the tool under
	const char *binary = VORN_BIN;
};

struct Child {
	pid_t pid;
	int err; // read end of the tool's stderr, or -1 where 2 was wired
};

struct Outcome {
	int status = -1; // exit status, or -1 when a signal ended the tool
	int signal = 0;
	std::string err;
	std::vector<std::string> out; // what each collected descriptor got
	size_t fed = 0;               // input bytes the tool's input took
};

Child start(const Launch &launch);

// Write `input` to `feed` (then close it) while collecting everything from
// `outs` and the tool's stderr until each reaches end of file; then wait
// for the tool.  `feed` may be -1 for no input to write.
Outcome pump(Child child, int feed, std::string_view input,
             std::vector<int> outs);

// Wait for the tool to end, for 30 s at most: then end its whole group.
// Returns the wait status.
int wait_for(pid_t pid);

Outcome run(const Launch &launch, int feed, std::string_view input,
            std::vector<int> outs);

struct Pipe {
	int r;
	int w;
};
Pipe make_pipe();
Pipe make_socketpair(int type);
int temp_file(std::string_view contents = {}); // regular, O_RDWR, at 0
std::string file_contents(int fd);
std::string read_all(int fd);
// What one read of `fd` returns within `ms` milliseconds ("" if nothing).
std::string read_within(int fd, int ms);
void write_all(int fd, std::string_view data);
std::string random_bytes(size_t n, unsigned seed = 1);
void set_nonblock(int fd);

// Whether `got` holds exactly `want`; when not, says the lengths and the
// first offset at which they differ rather than the bytes.
testing::AssertionResult same_bytes(std::string_view got,
                                    std::string_view want);

extern const std::string usage_text;

#endif
