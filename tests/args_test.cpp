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
};

// clang-format off
const Decision decisions[] = {
	{{}, ARGS_NO_FDS, 0, {}, nullptr},
	{{"-r", "4"}, ARGS_NO_FDS, 4, {}, nullptr},
	{{"--"}, ARGS_NO_FDS, 0, {}, nullptr},
	{{"3"}, ARGS_OK, 0, {3}, nullptr},
	{{"-r", "4", "3"}, ARGS_OK, 4, {3}, nullptr},
	{{"-r4", "-r", "5", "--", "-1", "7"}, ARGS_OK, 5, {-1, 7}, nullptr},
	{{"3", "3", " +4"}, ARGS_OK, 0, {3, 3, 4}, nullptr},
	{{"-r", "4", "-h", "3"}, ARGS_USAGE, 4, {}, nullptr},
	{{"-q"}, ARGS_USAGE, 0, {}, nullptr},
	{{"-r"}, ARGS_USAGE, 0, {}, nullptr},
	{{"-r", "-h", "3"}, ARGS_BAD_FD, 0, {}, "-h"},
	{{"-r", "4", "-rx", "3"}, ARGS_BAD_FD, 4, {}, "x"},
	// Options end at the first operand, or after the first "--".
	{{"3", "-r", "4"}, ARGS_BAD_FD, 0, {}, "-r"},
	{{"--", "--", "3"}, ARGS_BAD_FD, 0, {}, "--"},
	{{"-", "3"}, ARGS_BAD_FD, 0, {}, "-"},
	// The first operand that is no number is the one named.
	{{"3", "1.5", "x"}, ARGS_BAD_FD, 0, {}, "1.5"},
};
// clang-format on

TEST(ParseArgs, GivesTheVerdictTheInputAndTheTable)
{
	opterr = 0;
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
	}
}

} // namespace
