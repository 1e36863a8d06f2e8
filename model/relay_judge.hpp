// The properties a relay's run over the simulated descriptors must have,
// judged by what a user could observe, given what each call returned:
// the bytes each open file got, the reports and their order, the result,
// and the calls in the order they were made.  It never asks for the
// relay's calls in a given order, so a rewrite that keeps what can be
// observed keeps it content.
#ifndef VORN_MODEL_RELAY_JUDGE_HPP
#define VORN_MODEL_RELAY_JUDGE_HPP

#include "relay_world.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What the judge reads of a run: the world as the case made it, and what
// a user could observe of the run.  The case makes it of the
// simulation's state (relay_case.cpp); the judge reads nothing else of
// the simulation, so that what it holds a relay to is stated apart from
// how the simulation answers.
struct Seen {
	int input_fd = 0;
	std::string_view input{};      // what the input holds
	std::vector<size_t> file_of{}; // by number: its open file, or no_file
	std::vector<bool> stops_when_short{}; // by file: a regular file, or one
	                                      // whose kind fstat cannot tell
	std::vector<const sim::Bytes *> got{}; // by file: what it was written
	std::span<const sim::Event> calls{};   // in the order they were made
	std::string_view reports{};            // what stderr got
	size_t mallocs = 0;                    // the relay's own allocations
	// Whether the relay returned; if not, it was stopped at its last
	// call, past the calls its case allows or asleep in it for ever.
	bool returned = true;
};

// Judges the run `seen` of the relay with this table, which returned
// `result`.
Verdict judge_run(const Seen &seen, std::span<const int> table, int result);

} // namespace judge

#endif
