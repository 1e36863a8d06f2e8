// The command-line functions, called directly: the boundaries of what a
// descriptor number may be, and the verdicts that the binary's tests reach
// only through the usage text.
#include "args.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct Number {
	const char *text;
	bool valid;
	int fd;
};

// clang-format off
const Number numbers[] = {
	{"0", true, 0},
	{"2147483647", true, INT_MAX},
	{"-2147483648", true, INT_MIN},
	{"\t\n 12", true, 12},
	{"+7", true, 7},
	{"-0", true, 0},
	{"0009", true, 9},
	{"2147483648", false, 0},
	{"-2147483649", false, 0},
	{"9223372036854775808", false, 0},
	{"", false, 0},
	{"-", false, 0},
	{" +", false, 0},
	{"12 ", false, 0},
	{"1e3", false, 0},
	{"--1", false, 0},
};
// clang-format on

TEST(ParseFd, AcceptsWholeIntsOnly)
{
	// Each row runs after an earlier failure's errno as well as after a
	// clean one: the verdict must not depend on it.
	for (int stale : {0, ERANGE})
		for (const Number &n : numbers) {
			int fd = -99;
			errno = stale;
			EXPECT_EQ(parse_fd(n.text, &fd), n.valid)
			        << '"' << n.text << "\" after errno " << stale;
			EXPECT_EQ(fd, n.valid ? n.fd : -99)
			        << '"' << n.text << "\" after errno " << stale;
		}
}

struct Options {
	std::vector<std::string> args;
	args_verdict verdict;
	int input;
	int first;
	const char *bad;
};

// clang-format off
const Options options[] = {
	{{}, ARGS_OK, 0, 1, nullptr},
	{{"3", "-r", "4"}, ARGS_OK, 0, 1, nullptr},
	{{"-r", "4", "3"}, ARGS_OK, 4, 3, nullptr},
	{{"-r4", "-r", "5", "--", "-r"}, ARGS_OK, 5, 5, nullptr},
	{{"--", "--", "3"}, ARGS_OK, 0, 2, nullptr}, // only the first -- ends options
	{{"-", "3"}, ARGS_OK, 0, 1, nullptr},
	{{"-r", "4", "-h", "3"}, ARGS_USAGE, 4, -1, nullptr},
	{{"-q"}, ARGS_USAGE, 0, -1, nullptr},
	{{"-r"}, ARGS_USAGE, 0, -1, nullptr},
	{{"-r", "-h", "3"}, ARGS_BAD_FD, 0, -1, "-h"},
	{{"-r", "4", "-rx", "3"}, ARGS_BAD_FD, 4, -1, "x"},
};
// clang-format on

TEST(ParseOptions, GivesTheVerdictInputAndFirstOperand)
{
	opterr = 0;
	for (const Options &o : options) {
		std::vector<std::string> words = {"vorn"};
		words.insert(words.end(), o.args.begin(), o.args.end());
		std::vector<char *> argv;
		argv.reserve(words.size() + 1);
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		int input = 0, first = -1;
		const char *bad = nullptr;
		optind = 0; // start the option parser afresh

		args_verdict v =
		        parse_options(static_cast<int>(words.size()),
		                      argv.data(), &input, &first, &bad);

		const std::string row = testing::PrintToString(o.args);
		EXPECT_EQ(v, o.verdict) << row;
		EXPECT_EQ(input, o.input) << row;
		EXPECT_EQ(first, o.first) << row;
		EXPECT_EQ(bad == nullptr ? "" : std::string(bad),
		          o.bad == nullptr ? "" : o.bad)
		        << row;
	}
}

TEST(ParseFds, FillsTheTableInOrderAndNamesTheFirstBadOperand)
{
	char a[] = "3", b[] = "-1", c[] = " 5", x[] = "x", y[] = "y";
	char *ok[] = {a, b, c};
	int table[3] = {};
	EXPECT_EQ(parse_fds(ok, table), -1);
	EXPECT_EQ(std::vector<int>(table, table + 3),
	          (std::vector<int>{3, -1, 5}));

	char *bad[] = {a, x, y};
	EXPECT_EQ(parse_fds(bad, table), 1);
}

} // namespace
