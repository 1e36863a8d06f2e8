#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <span>

#include "args.hpp"
#include "relay.hpp"

namespace {

[[noreturn]] void usage(void)
{
	fprintf(stderr,
	        "vorn from kestrum version %s\n"
	        "Copyright (c) 2026 kestrum\n"
	        "Licensed under the MIT License\n"
	        "\n"
	        "Usage: vorn [options] fd [fd ...]\n"
	        "Options:\n"
	        " -h              display this help\n"
	        " -r fd           fd to read from\n",
	        VORN_VERSION);
	exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
	// An unoriented stderr makes perror write through a fresh stream on a
	// dup of the descriptor, which costs a heap allocation and a spare
	// descriptor; fixing the orientation first avoids both.
	fwide(stderr, -1);

	int input = 0;
	int first = argc;
	const char *bad = nullptr;
	switch (parse_options(argc, argv, &input, &first, &bad)) {
	case ARGS_OK:
		break;
	case ARGS_BAD_FD:
		fprintf(stderr, "Error: Invalid fd '%s'\n", bad);
		usage();
	case ARGS_USAGE:
		usage();
	}
	if (first >= argc) {
		fprintf(stderr, "Error: No fds given\n");
		usage();
	}

	// Automatic storage sized by the operand count: the table is smaller
	// than the argument vector the kernel already fitted on the stack.
	int count = argc - first;
	int table[count];
	std::span<char *const> operands(argv + first, count);
	int i = parse_fds(operands, std::span<int>(table, count));
	if (i != -1) {
		fprintf(stderr, "Error: Invalid fd '%s'\n", operands[i]);
		usage();
	}
	return relay(input, std::span<int>(table, count)) == 0 ? 0 : 1;
}
