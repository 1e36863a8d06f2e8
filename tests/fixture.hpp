// Runs the built vorn as a child process with descriptors wired at chosen
// numbers, feeds its input, and collects what it writes and how it ends.
#ifndef VORN_TESTS_FIXTURE_HPP
#define VORN_TESTS_FIXTURE_HPP

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

#include "ends.hpp"
#include "stall.hpp"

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
	std::string input;       // fed through a pipe at 0 unless 0 is wired
	std::string faults; // VORN_FAULTS (see faults.cpp): the fault build
	bool ignore_sigpipe = false;
	long file_size_limit = -1;        // RLIMIT_FSIZE, with SIGXFSZ ignored
	bool default_sigxfsz = false;     // ... or at its default
	std::vector<std::string> wrapper; // a command to run the tool under
	int patience = 10; // seconds of stall before giving up on it
};

struct Child {
	pid_t pid;
	int err;  // the test's end of the tool's stderr, or -1 where 2 is wired
	int feed; // the test's end of the input pipe, or -1
	std::string input;
	int patience;
	std::string faults; // what the fault build was asked to inject
	int injected = -1;  // the test's end of its log of what it did
};

// The descriptor at which the fault build logs each fault it injects
// (VORN_FAULTS_LOG): a test's row must get exactly the faults it names.
constexpr int faults_log_fd = 999;

struct Outcome {
	int status = -1; // exit status, or -1 when a signal ended the tool
	int signal = 0;
	std::string err;
	std::vector<std::string> out; // what each collected descriptor got
	size_t fed = 0;               // input bytes the tool took
	std::string injected; // the fault build's log: "w3=EIO\n" a fault
	bool fault_build =
	        false; // the fault build ran, not the vorn under test
};

// Takes the bytes that collected descriptor `i` delivered; returns false
// to close that descriptor there, like a reader that has seen enough.
using Sink = std::function<bool(size_t i, std::string_view bytes)>;

Child start(const Launch &launch);

// Feed the input while reading each of `outs` and the tool's stderr to
// its end, then wait for the tool.  What `outs` deliver goes to `sink`,
// or else into Outcome::out.
Outcome pump(const Child &child, std::vector<int> outs, const Sink &sink = {});

Outcome run(const Launch &launch, std::vector<int> outs = {});

// The tools that start() has started: what a test waits on when it waits
// for a descriptor of its own.
extern std::vector<pid_t> started;

std::string read_all(int fd);
// A path for a file of the test's own, named after `name`: a new one at
// each call.
std::string temp_path(const std::string &name);
// The whole of the file at `path`, which is then removed.
std::string take_file(const std::string &path);
// What one read of `fd` returns, waiting while the tool makes progress
// ("" once it has stalled).
std::string read_some(int fd);
void write_all(int fd, std::string_view data);
std::string random_bytes(size_t n, unsigned seed = 1);

// Whether `got` holds exactly `want`; when not, says the lengths and the
// first offset at which they differ rather than the bytes.
testing::AssertionResult same_bytes(std::string_view got,
                                    std::string_view want);

// The emulator that runs the tests and the tool on a foreign
// architecture (qemu-user, say), or nullptr where they run natively.
extern const char *const emulator;

// The usage text, line by line, and whole.
extern const std::vector<std::string> usage_lines;
extern const std::string usage_text;

// Fails the test in one line when a tool it runs under is missing from
// the PATH.
testing::AssertionResult installed(const std::string &tool);

// The path of the vorn under test (VORN_BINARY, or the one built).
const char *tool_binary();

#endif
