// The explorer's choices: a stack of picks, replayed from the bottom and
// then taken at their default, and advanced after each case to the next
// case in depth-first order, within a bound on the faults.
#ifndef VORN_MODEL_EXPLORE_HPP
#define VORN_MODEL_EXPLORE_HPP

#include "relay_judge.hpp"
#include "relay_sim.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace explore {

// Whether a pick's value is a fault: any value but 0, or, for an entry,
// only the number that is not open.
enum class Weight : uint8_t { none, nonzero, entry, lazy_entry };

struct Pick {
	uint32_t value;
	uint32_t count;
	Weight weight;
};

// The bounds of an exploration.
struct Bounds {
	int faults = 2;
	size_t entries = 3;
	size_t chunks = 3;
};

struct Stack {
	std::vector<Pick> picks{};
	size_t next = 0;  // the pick the case asks for next
	size_t fixed = 0; // picks a work item fixes, never advanced
	int faults = 0;   // of the picks on the stack
	Bounds bounds{};
	const std::atomic<int> *best_faults = nullptr; // fewest found anywhere
	std::vector<uint8_t> *seed = nullptr; // the fuzzer's bytes, if asked
	// Where each table entry's kind is picked, in the case being built.
	std::vector<size_t> entry_at{};
};

// Choices answered from `s`.
sim::Choices choices(Stack &s);
// Moves `s` to the next case; false once every case is done.
bool advance(Stack &s);
int weight(const Pick &p, uint32_t value);

// The picks on the stack: replayed, and then defaults, they make its case.
std::string replay_string(const Stack &s);
// A hash of all that the relay and the judge saw of the last case run,
// with its verdict `v`.
uint64_t behaviour(const judge::Verdict &v);
// Runs every case within `b` with every kind picked at once and with
// kinds pending, and prints whether both ways show the same behaviours;
// returns 0 if they do, 1 if not.
int compare_behaviours(const Bounds &b);
bool parse_replay(const char *text, Stack &s);

// The bytes that make the fuzzer take the same choices, appended to
// `seed` as the fuzzer consumes them (it reads from the end of its
// input, so the input is their reverse).
void seed_choice(std::vector<uint8_t> &seed, size_t value, sim::What what,
                 size_t count);
void seed_answer(std::vector<uint8_t> &seed, uint8_t byte);
// Runs the case of `s` with kinds pending, then again with every kind
// picked at once as its calls showed it (a kind no call showed as the
// pick of 0 makes it), appending the fuzzer's bytes for that to `seed`;
// false if the two runs differ in what the relay or the judge saw.
bool plain_seed(Stack &s, std::vector<uint8_t> &seed);

} // namespace explore

#endif
