#ifndef VORN_ARGS_HPP
#define VORN_ARGS_HPP

#include <cstddef>
#include <span>

// What the command line asks for.
enum args_verdict {
	ARGS_OK,             // relay from *input to the outputs
	ARGS_USAGE,          // -h
	ARGS_UNKNOWN_OPTION, // an option letter other than h and r: optopt
	ARGS_NO_ARGUMENT,    // -r without its argument: optopt is 'r'
	ARGS_NO_FDS,         // no operand
	ARGS_BAD_FD, // -r's argument or an operand is not a descriptor number
};

// Convert text that is wholly a base-10 int into *fd.  Returns false,
// leaving *fd alone, for anything else.
bool parse_fd(const char *text, int *fd);

// Decide what argv asks for.  On ARGS_OK, *input is the descriptor to
// read (0 unless -r names another) and the first *count entries of
// `table`, which has room for argc - 1, are the outputs in operand order;
// on ARGS_BAD_FD, *bad is the first argument that failed; on
// ARGS_UNKNOWN_OPTION and ARGS_NO_ARGUMENT, getopt's optopt is the option
// letter.  Nothing is reported: the caller says what was wrong.
args_verdict parse_args(int argc, char *argv[], int *input,
                        std::span<int> table, size_t *count, const char **bad);

#endif
