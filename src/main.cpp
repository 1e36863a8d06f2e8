#include <cstdlib>
#include <span>
#include <string_view>

#include <unistd.h>

#include "args.hpp"
#include "relay.hpp"
#include "report.hpp"

namespace {

constexpr std::string_view usage_text =
        "vorn from kestrum version " VORN_VERSION "\n"
        "Copyright (c) 2026 kestrum\n"
        "Licensed under the MIT License\n"
        "\n"
        "Usage: vorn [options] fd [fd ...]\n"
        "Options:\n"
        " -h              display this help\n"
        " -r fd           fd to read from\n";

[[noreturn]] void usage(void)
{
	report_line({usage_text});
	exit(1);
}

// What the option parser found wrong, in the words glibc's getopt uses,
// led by the name the tool was started by.
[[noreturn]] void bad_option(const char *name, std::string_view what)
{
	const char letter = static_cast<char>(optopt);
	report_line({name, what, std::string_view(&letter, 1), "'\n"});
	usage();
}

} // namespace

int main(int argc, char *argv[])
{
	// Automatic storage sized by the argument count, which bounds the
	// operands: the table is smaller than the argument vector the kernel
	// already fitted on the stack.
	const size_t room = argc > 1 ? argc - 1 : 1;
	int table[room];
	int input = 0;
	size_t count = 0;
	const char *bad = nullptr;
	const char *name = argc > 0 ? argv[0] : "vorn";
	switch (parse_args(argc, argv, &input, std::span<int>(table, room),
	                   &count, &bad)) {
	case ARGS_OK:
		break;
	case ARGS_NO_FDS:
		report_line({"Error: No fds given\n"});
		usage();
	case ARGS_BAD_FD:
		report_line({"Error: Invalid fd '", bad, "'\n"});
		usage();
	case ARGS_UNKNOWN_OPTION:
		bad_option(name, ": invalid option -- '");
	case ARGS_NO_ARGUMENT:
		bad_option(name, ": option requires an argument -- '");
	case ARGS_USAGE:
		usage();
	}
	return relay(input, std::span<int>(table, count)) == 0 ? 0 : 1;
}
