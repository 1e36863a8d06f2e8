// The texts a descriptor number may and may not be written as, for -r
// and for every operand: optional leading white space, an optional sign,
// then only base-10 digits, within a 32-bit int.  The parser's unit test,
// the binary's command-line test and the command-line fuzzer's model all
// read this one table.
#ifndef VORN_TESTLIB_FD_TEXTS_HPP
#define VORN_TESTLIB_FD_TEXTS_HPP

#include <climits>

struct FdText {
	const char *text;
	bool valid;
	int fd; // what a valid text names
};

// clang-format off
inline constexpr FdText fd_texts[] = {
	{"0", true, 0},
	{"2147483647", true, INT_MAX},
	{"-2147483648", true, INT_MIN},
	{"-1", true, -1}, // the placeholder that is never written
	{"\t\n 12", true, 12},
	{" +5", true, 5},
	{"+7", true, 7},
	{"-0", true, 0},
	{"0009", true, 9}, // decimal, not octal
	{"2147483648", false, 0},
	{"-2147483649", false, 0},
	{"4294967299", false, 0}, // narrowed to 32 bits, it would read 3
	{"9223372036854775808", false, 0},
	{"99999999999999999999", false, 0},
	// Numbers only an unsigned conversion would take, wrapping round
	// to -1, to 3, and to -1 in 32 bits.
	{"18446744073709551615", false, 0},
	{"-18446744073709551613", false, 0},
	{"4294967295", false, 0},
	{"", false, 0},
	{" ", false, 0},
	{"-", false, 0},
	{"+", false, 0},
	{" +", false, 0},
	{"--1", false, 0},
	{"x", false, 0},
	{"abc", false, 0},
	{"7x", false, 0}, // a conversion without an end check would take 7
	{"3 ", false, 0},
	{"0x3", false, 0},
	{"1e3", false, 0},
	{"1.5", false, 0},
};
// clang-format on

#endif
