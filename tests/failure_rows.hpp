// The failures injected into the tool, a row each, and the check of a row,
// shared by the two ways a fault reaches the tool: the fault build's
// injector (failure_test.cpp), and strace injecting it into the binary
// that ships (injected_test.cpp), where it is the kernel's own answer.
#ifndef VORN_TESTS_FAILURE_ROWS_HPP
#define VORN_TESTS_FAILURE_ROWS_HPP

#include <ostream>
#include <string>
#include <vector>

enum class Way { fault_build, strace };

// What a row puts at descriptor 3: the tool's end, and the test's end to
// read back what it got (a pipe's reading end, or the file itself), or -1
// where nothing can arrive.
struct Made {
	int tool;
	int test;
	bool is_file;
};

// Descriptor 3 made by the row and a healthy pipe at 4; SIGPIPE ignored.
struct OutputFailure {
	const char *name;
	Made (*make)();
	std::vector<std::string> args;
	std::string faults; // for the fault build; writes count from 1
	long file_limit;    // RLIMIT_FSIZE, or -1
	std::string err;
	size_t kept; // bytes of the input that descriptor 3 holds at the end,
	             // each chunk once for each listing of 3
};

// In the fault build's form (faults.cpp), which strace_faults.hpp
// translates for strace where it can.
extern const std::vector<OutputFailure> output_failures;

void PrintTo(const OutputFailure &c, std::ostream *os);

// Descriptor 4 gets the whole input and 3 what the row says, with the
// row's report and status 0.
void check_output_failure(const OutputFailure &c, Way way);

// The input at descriptor 7 made by the row; pipes at 3 and 4.
struct InputFailure {
	const char *name;
	int (*make)();
	std::string faults; // reads count from 1
	std::string err;
	int status;
	size_t relayed;
};

extern const std::vector<InputFailure> input_failures;

void PrintTo(const InputFailure &c, std::ostream *os);

// Both outputs get what the row says was relayed, with its report and
// status.
void check_input_failure(const InputFailure &c, Way way);

#endif
