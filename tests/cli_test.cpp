// The command line: what is accepted, what is refused with the usage text,
// and that a refused command line touches no descriptor but stderr.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

std::string quoted(const std::vector<std::string> &args)
{
	std::string s = "vorn";
	for (const std::string &a : args)
		s += " '" + a + "'";
	return s;
}

struct Refusal {
	std::vector<std::string> args;
	std::string first; // what precedes the usage text on stderr
};

// clang-format off
const Refusal refusals[] = {
	{{}, "Error: No fds given\n"},
	{{"-r", "3"}, "Error: No fds given\n"},
	{{"--"}, "Error: No fds given\n"},
	{{"-h"}, ""},
	{{"-h", "3"}, ""},
	{{"-r", "3", "-h", "3"}, ""},
	{{"-x", "3"}, "vorn: invalid option -- 'x'\n"},
	{{"-1", "3"}, "vorn: invalid option -- '1'\n"}, // -1 goes after --
	{{"-r"}, "vorn: option requires an argument -- 'r'\n"},
	// Numbers must be whole base-10 ints.
	{{"-r", "abc", "1"}, "Error: Invalid fd 'abc'\n"},
	{{"-r5x", "1"}, "Error: Invalid fd '5x'\n"},
	{{"-r", "", "1"}, "Error: Invalid fd ''\n"},
	{{"-r", "4294967299", "1"}, "Error: Invalid fd '4294967299'\n"},
	{{"7x"}, "Error: Invalid fd '7x'\n"},
	{{"x"}, "Error: Invalid fd 'x'\n"},
	{{""}, "Error: Invalid fd ''\n"},
	{{" "}, "Error: Invalid fd ' '\n"},
	{{"+"}, "Error: Invalid fd '+'\n"},
	{{"3 "}, "Error: Invalid fd '3 '\n"},
	{{"0x3"}, "Error: Invalid fd '0x3'\n"},
	{{"2147483648"}, "Error: Invalid fd '2147483648'\n"},
	{{"--", "-2147483649"}, "Error: Invalid fd '-2147483649'\n"},
	{{"99999999999999999999"}, "Error: Invalid fd '99999999999999999999'\n"},
	// Numbers that only an unsigned conversion would take, wrapping
	// round to -1 and to 3.
	{{"18446744073709551615"}, "Error: Invalid fd '18446744073709551615'\n"},
	{{"--", "-18446744073709551613", "3"},
	 "Error: Invalid fd '-18446744073709551613'\n"},
	{{"-r", "4294967295", "3"}, "Error: Invalid fd '4294967295'\n"},
	{{"3", "1.5", "x"}, "Error: Invalid fd '1.5'\n"},
	// Options end at the first operand, whatever the environment says.
	{{"3", "-r", "5"}, "Error: Invalid fd '-r'\n"},
	{{"3", "-h"}, "Error: Invalid fd '-h'\n"},
	{{"-"}, "Error: Invalid fd '-'\n"},
	{{"--", "-h"}, "Error: Invalid fd '-h'\n"},
	{{"--", "--", "3"}, "Error: Invalid fd '--'\n"},
};
// clang-format on

void PrintTo(const Refusal &c, std::ostream *os)
{
	*os << quoted(c.args);
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, PrintsUsageAndTouchesNothing)
{
	Ends in = input_pipe(), out = output_pipe();
	write_all(in.test, "untouched");
	close(in.test);
	Launch l{.args = GetParam().args,
	         .wires = {{0, dup(in.tool)},
	                   {5, dup(in.tool)},
	                   {1, dup(out.tool)},
	                   {3, dup(out.tool)},
	                   {4, out.tool}}};

	Outcome r = run(l, {out.test});

	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.err, GetParam().first + usage_text);
	EXPECT_EQ(r.out[0], "");
	EXPECT_EQ(read_all(in.tool), "untouched");
	close(in.tool);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Refused, testing::ValuesIn(refusals));

// The rows above compare the whole text; this checks its layout as such:
// one line each for the notices, and each option's description starting
// in column 18 after a 17-character option column.
TEST(Usage, AlignsTheOptionDescriptions)
{
	Outcome r = run({.args = {"-h"}});
	std::vector<std::string> lines;
	for (size_t at = 0, nl;
	     (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
		lines.push_back(r.err.substr(at, nl - at));
	ASSERT_EQ(lines.size(), 8U) << r.err;
	EXPECT_NE(lines[1], "");
	EXPECT_NE(lines[2], "");
	for (const std::string &option : {lines[6], lines[7]}) {
		ASSERT_GT(option.size(), 17U) << option;
		EXPECT_EQ(option[0], ' ') << option;
		EXPECT_NE(option[1], ' ') << option;
		EXPECT_EQ(option[16], ' ') << option;
		EXPECT_NE(option[17], ' ') << option;
	}
}

struct Acceptance {
	std::vector<std::string> args;
	std::string at3, at4; // what reaches descriptors 3 and 4
};

// Descriptor 0 holds "zero" and descriptor 5 holds "five".
// clang-format off
const Acceptance acceptances[] = {
	{{"3"}, "zero", ""},
	{{"-r5", "3"}, "five", ""},
	{{"-r", "5", "3"}, "five", ""},
	{{"-r", "9", "-r", "5", "4"}, "", "five"},
	{{"-r", " +5", "4"}, "", "five"},
	{{"-r", "5", "--", "3", "4"}, "five", "five"},
	{{"--", "-1", "4"}, "", "zero"},
	{{" 3", "+4"}, "zero", "zero"},
	{{"--", "-1", "-1", "03"}, "zero", ""},
};
// clang-format on

void PrintTo(const Acceptance &c, std::ostream *os)
{
	*os << quoted(c.args);
}

class Accepted : public testing::TestWithParam<Acceptance> {};

TEST_P(Accepted, RelaysFromAndToTheNamedDescriptors)
{
	Ends zero = input_pipe(), five = input_pipe(), a = output_pipe(),
	     b = output_pipe();
	write_all(zero.test, "zero");
	write_all(five.test, "five");
	close(zero.test);
	close(five.test);
	Launch l{.args = GetParam().args,
	         .wires = {{0, zero.tool},
	                   {5, five.tool},
	                   {3, a.tool},
	                   {4, b.tool}}};

	Outcome r = run(l, {a.test, b.test});

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out[0], GetParam().at3);
	EXPECT_EQ(r.out[1], GetParam().at4);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Accepted, testing::ValuesIn(acceptances));

} // namespace
