// The command line: what is accepted, what is refused with the usage text,
// and that a refused command line touches no descriptor but stderr.
#include "fd_texts.hpp"
#include "fixture.hpp"
#include "messages.hpp"
#include "reports.hpp"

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
	{{}, said(message::no_fds, {})},
	{{"-r", "3"}, said(message::no_fds, {})},
	{{"--"}, said(message::no_fds, {})},
	{{"-h"}, ""},
	{{"-h", "3"}, ""},
	{{"-r", "3", "-h", "3"}, ""},
	{{"-x", "3"}, said(message::invalid_option, {"vorn", "x"})},
	{{"-1", "3"}, said(message::invalid_option, {"vorn", "1"})}, // -1 goes after --
	{{"-r"}, said(message::missing_argument, {"vorn"})},
	// Which number texts are refused is the Numbers table's, below;
	// these are about which argument is named.
	{{"-r5x", "1"}, said(message::invalid_fd, {"5x"})},
	{{"-r", "", "1"}, said(message::invalid_fd, {""})},
	{{"3", "1.5", "x"}, said(message::invalid_fd, {"1.5"})},
	{{"--", "-18446744073709551613", "3"},
	 said(message::invalid_fd, {"-18446744073709551613"})},
	// Options end at the first operand, whatever the environment says.
	{{"3", "-r", "5"}, said(message::invalid_fd, {"-r"})},
	{{"3", "-h"}, said(message::invalid_fd, {"-h"})},
	{{"-"}, said(message::invalid_fd, {"-"})},
	{{"--", "-h"}, said(message::invalid_fd, {"-h"})},
	{{"--", "--", "3"}, said(message::invalid_fd, {"--"})},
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

// A report longer than a pipe takes at once still arrives whole, in order.
TEST(Refused, NamesAnOperandLongerThanAPipeTakesWhole)
{
	const std::string operand = std::string(5000, '7') + "x";
	Outcome r = run({.args = {"3", operand}});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(same_bytes(r.err, said(message::invalid_fd, {operand}) +
	                                      usage_text));
}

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

// Every text of the shared table, as an output and as -r's argument.
struct Number {
	FdText text;
	bool as_input; // vorn -r TEXT 3, or else vorn -r 20 -- TEXT
};

std::vector<Number> numbers()
{
	std::vector<Number> rows;
	for (const FdText &t : fd_texts)
		for (bool as_input : {false, true})
			rows.push_back({t, as_input});
	return rows;
}

void PrintTo(const Number &n, std::ostream *os)
{
	*os << (n.as_input ? "-r '" : "-- '") << n.text.text << "'";
}

class Numbers : public testing::TestWithParam<Number> {};

// A valid number must name that very descriptor: a pipe is wired at it
// where it is a small one, and gets the input (or is read from); a
// number that names nothing open fails its write or read; an invalid one
// gets the usage text before anything is touched.
TEST_P(Numbers, NameTheirDescriptorOrGetTheUsageText)
{
	const FdText &t = GetParam().text;
	const bool as_input = GetParam().as_input;
	const bool wired = t.valid && t.fd >= 0 && t.fd <= 12;
	Ends in = input_pipe(), out = output_pipe();
	write_all(in.test, "data");
	close(in.test);
	Launch l;
	if (as_input) {
		l.args = {"-r", t.text, "3"};
		l.wires = {{wired ? t.fd : 20, in.tool}, {3, out.tool}};
	} else {
		l.args = {"-r", "20", "--", t.text};
		l.wires = {{20, in.tool}, {wired ? t.fd : 13, out.tool}};
	}

	Outcome r = run(l, {out.test});

	std::string err;
	int status = 0;
	if (!t.valid) {
		err = said(message::invalid_fd, {t.text}) + usage_text;
		status = 1;
	} else if (!wired && as_input) {
		err = said(message::read_failed, {"{EBADF}"});
		status = 1;
	} else if (!wired && t.fd != -1) {
		err = said(message::write_failed, {"{EBADF}"});
	}
	EXPECT_EQ(r.status, status) << r.err;
	EXPECT_EQ(r.err, worded(r, err));
	EXPECT_EQ(r.out[0], wired ? "data" : "");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Numbers, testing::ValuesIn(numbers()));

} // namespace
