#include "args.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

bool parse_fd(const char *text, int *fd)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	// end == text: no digits at all; *end: something after them.
	if (end == text || *end != '\0' || errno == ERANGE || n < INT_MIN ||
	    n > INT_MAX)
		return false;
	*fd = static_cast<int>(n);
	return true;
}

namespace {

// Parse the options, setting *input from -r; on ARGS_OK, *first is the
// index of the first operand.
args_verdict parse_options(int argc, char *argv[], int *input, int *first,
                           const char **bad)
{
	int c;
	// The leading '+' stops at the first operand, whatever the
	// environment says, so an operand such as -1 or -h is never taken
	// for an option by reordering.  The ':' after it has the parser tell
	// a missing argument from an unknown option and report neither: the
	// tool words both itself, without the C library's stdio.
	opterr = 0;
	while ((c = getopt(argc, argv, "+:hr:")) != -1) {
		switch (c) {
		case 'r':
			break;
		case 'h':
			return ARGS_USAGE;
		case ':':
			return ARGS_NO_ARGUMENT;
		default:
			return ARGS_UNKNOWN_OPTION;
		}
		if (!parse_fd(optarg, input)) {
			*bad = optarg;
			return ARGS_BAD_FD;
		}
	}
	*first = optind;
	return ARGS_OK;
}

} // namespace

args_verdict parse_args(int argc, char *argv[], int *input,
                        std::span<int> table, size_t *count, const char **bad)
{
	int first = argc;
	args_verdict verdict = parse_options(argc, argv, input, &first, bad);
	if (verdict != ARGS_OK)
		return verdict;
	if (first >= argc)
		return ARGS_NO_FDS;
	std::span<char *const> operands(argv + first, argc - first);
	for (size_t i = 0; i < operands.size(); i++)
		if (!parse_fd(operands[i], &table[i])) {
			*bad = operands[i];
			return ARGS_BAD_FD;
		}
	*count = operands.size();
	return ARGS_OK;
}
