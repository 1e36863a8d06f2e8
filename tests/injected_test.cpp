// The failure rows with their faults injected by strace into the binary
// that ships, rather than by the fault build: each fault is then the
// kernel's own answer, as a user's run would get it.  A write that takes
// part of its bytes strace makes by its retval, which skips the call: the
// descriptor then lacks those bytes, and is checked for what it has.  The
// rows strace cannot make (strace_cannot() says why: two faults of one
// call) run in the fault build only.
#include "failure_rows.hpp"
#include "fixture.hpp"
#include "strace_faults.hpp"

#include <gtest/gtest.h>

namespace {

template <class Row>
std::vector<Row> strace_can_make(const std::vector<Row> &rows)
{
	std::vector<Row> made;
	for (const Row &row : rows)
		if (strace_cannot(row.faults).empty())
			made.push_back(row);
	return made;
}

class Injected : public testing::TestWithParam<OutputFailure> {};

TEST_P(Injected, OutputFailureIsReportedAndDroppedWhileTheOthersGetEverything)
{
	ASSERT_TRUE(installed("strace"));
	check_output_failure(GetParam(), Way::strace);
}

INSTANTIATE_TEST_SUITE_P(Strace, Injected,
                         testing::ValuesIn(strace_can_make(output_failures)),
                         [](const auto &info) { return info.param.name; });

class InjectedRead : public testing::TestWithParam<InputFailure> {};

TEST_P(InjectedRead, InputFailureEndsTheRelayAsReported)
{
	ASSERT_TRUE(installed("strace"));
	check_input_failure(GetParam(), Way::strace);
}

INSTANTIATE_TEST_SUITE_P(Strace, InjectedRead,
                         testing::ValuesIn(strace_can_make(input_failures)),
                         [](const auto &info) { return info.param.name; });

} // namespace
