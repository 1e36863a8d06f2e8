// The command line's decision, called directly: the boundaries of what a
// descriptor number may be, and every verdict with what it carries,
// which the binary's tests see only through its messages.
#include "args.hpp"
#include "fd_texts.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(ParseFd, AcceptsWholeIntsOnly)
{
	// Each row runs after an earlier failure's errno as well as after a
	// clean one: the verdict must not depend on it.
	for (int stale : {0, ERANGE})
		for (const FdText &n : fd_texts) {
			int fd = -99;
			errno = stale;
			EXPECT_EQ(parse_fd(n.text, &fd), n.valid)
			        << '"' << n.text << "\" after errno " << stale;
			EXPECT_EQ(fd, n.valid ? n.fd : -99)
			        << '"' << n.text << "\" after errno " << stale;
		}
}

struct Decision {
	std::vector<std::string> args;
	args_verdict verdict;
	int input;
	std::vector<int> outputs; // what the table holds on ARGS_OK
	const char *bad;
	char option; // optopt, where the verdict names an option, else 0
};

// clang-format off
const Decision decisions[] = {
	{{}, ARGS_NO_FDS, 0, {}, nullptr, 0},
	{{"-r", "4"}, ARGS_NO_FDS, 4, {}, nullptr, 0},
	{{"--"}, ARGS_NO_FDS, 0, {}, nullptr, 0},
	{{"3"}, ARGS_OK, 0, {3}, nullptr, 0},
	{{"-r", "4", "3"}, ARGS_OK, 4, {3}, nullptr, 0},
	{{"-r4", "-r", "5", "--", "-1", "7"}, ARGS_OK, 5, {-1, 7}, nullptr, 0},
	{{"3", "3", " +4"}, ARGS_OK, 0, {3, 3, 4}, nullptr, 0},
	{{"-r", "4", "-h", "3"}, ARGS_USAGE, 4, {}, nullptr, 0},
	{{"-q"}, ARGS_UNKNOWN_OPTION, 0, {}, nullptr, 'q'},
	{{"-r", "4", "-:", "3"}, ARGS_UNKNOWN_OPTION, 4, {}, nullptr, ':'},
	{{"-hx"}, ARGS_USAGE, 0, {}, nullptr, 0},
	{{"-xh"}, ARGS_UNKNOWN_OPTION, 0, {}, nullptr, 'x'},
	{{"-r"}, ARGS_NO_ARGUMENT, 0, {}, nullptr, 'r'},
	{{"-r4", "-r"}, ARGS_NO_ARGUMENT, 4, {}, nullptr, 'r'},
	{{"-r", "-h", "3"}, ARGS_BAD_FD, 0, {}, "-h", 0},
	{{"-r", "4", "-rx", "3"}, ARGS_BAD_FD, 4, {}, "x", 0},
	// Options end at the first operand, or after the first "--".
	{{"3", "-r", "4"}, ARGS_BAD_FD, 0, {}, "-r", 0},
	{{"--", "--", "3"}, ARGS_BAD_FD, 0, {}, "--", 0},
	{{"-", "3"}, ARGS_BAD_FD, 0, {}, "-", 0},
	// The first operand that is no number is the one named.
	{{"3", "1.5", "x"}, ARGS_BAD_FD, 0, {}, "1.5", 0},
};
// clang-format on

TEST(ParseArgs, GivesTheVerdictTheInputAndTheTable)
{
	for (const Decision &d : decisions) {
		std::vector<std::string> words = {"vorn"};
		words.insert(words.end(), d.args.begin(), d.args.end());
		std::vector<char *> argv;
		argv.reserve(words.size() + 1);
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		std::vector<int> table(words.size(), -99);
		int input = 0;
		size_t count = 0;
		const char *bad = nullptr;
		optind = 0; // start the option parser afresh

		args_verdict v =
		        parse_args(static_cast<int>(words.size()), argv.data(),
		                   &input, table, &count, &bad);

		const std::string row = testing::PrintToString(d.args);
		EXPECT_EQ(v, d.verdict) << row;
		EXPECT_EQ(input, d.input) << row;
		table.resize(v == ARGS_OK ? count : 0);
		EXPECT_EQ(table, d.outputs) << row;
		EXPECT_EQ(bad == nullptr ? "" : std::string(bad),
		          d.bad == nullptr ? "" : d.bad)
		        << row;
		const bool names_option =
		        v == ARGS_UNKNOWN_OPTION || v == ARGS_NO_ARGUMENT;
		EXPECT_EQ(names_option ? static_cast<char>(optopt) : 0,
		          d.option)
		        << row;
	}
}

} // namespace
