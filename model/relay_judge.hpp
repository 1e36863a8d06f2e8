// The properties a relay's run over the simulated descriptors must have,
// judged by what a user could observe, given what each call returned:
// the bytes each open file got, the reports and their order, the result,
// and the calls in the order they were made.  It never asks for the
// relay's calls in a given order, so a rewrite that keeps what can be
// observed keeps it content.
#ifndef VORN_FUZZ_RELAY_JUDGE_HPP
#define VORN_FUZZ_RELAY_JUDGE_HPP

#include <cstddef>
#include <span>
#include <string>

namespace judge {

enum Property {
	bytes,
	reports,
	result,
	lock_step,
	chunk_writes,
	read_to_end,
	drops,
	finished,
	waits,
	asks,
	costs,
	final_closes,
	after_close,
	terminates,
	no_heap,
	scope,
};
const char *statement(Property p);
const char *property_name(Property p);

struct Verdict {
	bool failed = false;
	Property property = bytes;
	std::string what{};
	size_t at = 0;      // the call it was seen at
	std::string said{}; // what stderr had to hold by then
};

// Judges the relay's run over sim::world with this table, which returned
// `result`.
Verdict judge_run(std::span<const int> table, int result);

} // namespace judge

#endif
