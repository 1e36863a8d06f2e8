// The tool's reports as the tests' tables write them, each error named by
// its errno name in braces (said(message::write_failed, {"{EIO}"}) is
// "write - closing fd: {EIO}\n", testlib/messages.hpp), and worded as
// the vorn that ran words them: its C library describes the error, and
// C libraries word some apart (glibc's "Input/output error" is musl's
// "I/O error").
#ifndef VORN_TESTS_REPORTS_HPP
#define VORN_TESTS_REPORTS_HPP

#include <string>
#include <string_view>

#include "fixture.hpp"

// `reports` with each {NAME} replaced by the description of errno NAME
// that the vorn under test gives, as the helper built with it prints it
// (VORN_ERROR_TEXTS, where VORN_BINARY names a vorn built apart), or,
// with `fault_build`, that this build's C library gives.
std::string worded(std::string_view reports, bool fault_build = false);

// The same, worded as the run that made `o` words them.
inline std::string worded(const Outcome &o, std::string_view reports)
{
	return worded(reports, o.fault_build);
}

#endif
