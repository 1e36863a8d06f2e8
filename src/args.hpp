#ifndef VORN_ARGS_HPP
#define VORN_ARGS_HPP

#include <span>

// What the command line asks for, as parse_options() sees it.
enum args_verdict {
	ARGS_OK,     // options accepted; operands follow
	ARGS_USAGE,  // -h, an unknown option or a missing option argument
	ARGS_BAD_FD, // the -r argument is not a descriptor number
};

// Convert text that is wholly a base-10 int into *fd.  Returns false,
// leaving *fd alone, for anything else.
bool parse_fd(const char *text, int *fd);

// Parse the options of argv, setting *input from -r.  On ARGS_OK, *first
// is the index of the first operand; on ARGS_BAD_FD, *bad is the argument
// that failed.  The option parser reports unknown options itself.
args_verdict parse_options(int argc, char *argv[], int *input, int *first,
                           const char **bad);

// Convert the operands into the table of the same length.  Returns the
// index of the first operand that is not a descriptor number, or -1.
int parse_fds(std::span<char *const> operands, std::span<int> table);

#endif
