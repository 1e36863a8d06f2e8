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

	// Automatic storage sized by the argument count, which bounds the
	// operands: the table is smaller than the argument vector the kernel
	// already fitted on the stack.
	const size_t room = argc > 1 ? argc - 1 : 1;
	int table[room];
	int input = 0;
	size_t count = 0;
	const char *bad = nullptr;
	switch (parse_args(argc, argv, &input, std::span<int>(table, room),
	                   &count, &bad)) {
	case ARGS_OK:
		break;
	case ARGS_NO_FDS:
		fprintf(stderr, "Error: No fds given\n");
		usage();
	case ARGS_BAD_FD:
		fprintf(stderr, "Error: Invalid fd '%s'\n", bad);
		usage();
	case ARGS_USAGE:
		usage();
	}
	return relay(input, std::span<int>(table, count)) == 0 ? 0 : 1;
}
