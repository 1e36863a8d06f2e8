// The explorer's choices: a stack of picks, replayed from the bottom and
// then taken at their default, and advanced after each case to the next
// case in depth-first order, within a bound on the faults.
#ifndef VORN_FUZZ_EXPLORE_HPP
#define VORN_FUZZ_EXPLORE_HPP

#include "relay_sim.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace explore {

// Whether a pick's value is a fault: any value but 0, or, for an entry,
// only the number that is not open.
enum class Weight : uint8_t { none, nonzero, entry };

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

// The read-boundary memo.  At each read that follows a chunk, the state
// the case has come to (sim::state_key) is the root of a subtree: every
// case that shares the picks made so far.  Once a subtree has been
// explored whole and nothing in it failed, another run that comes to the
// same state with no more faults left and no fewer calls to spare before
// its cap has the same calls and verdicts after it, answer for answer:
// its own case is still run and judged, for what came before, and the
// rest of its subtree is skipped.  This holds for a relay whose state at
// such a read is its table and what the world shows it (what it has
// read, written, reported and closed): one that kept a count or a copy
// of its own across chunks could be cut short.
struct Boundary {
	size_t at; // the picks before it
	std::string key;
	int faults;   // of those picks
	size_t slack; // calls left before the cap
};

struct Memo {
	// Subtrees explored whole: the fewest faults and the most slack
	// that a run of one came with, as one that came with both.
	std::unordered_map<std::string, std::pair<int, size_t>> done{};
	std::vector<Boundary> hit{}; // by this case, not yet done
	size_t skip_at = SIZE_MAX;   // the boundary whose subtree is done
	bool off = false;            // after a failure, for the world
	size_t skipped = 0;          // cases' subtrees skipped
	std::string key{};           // reused
};

struct Stack {
	std::vector<Pick> picks{};
	size_t next = 0;  // the pick the case asks for next
	size_t fixed = 0; // picks a work item fixes, never advanced
	int faults = 0;   // of the picks on the stack
	Bounds bounds{};
	const std::atomic<int> *best_faults = nullptr; // fewest found anywhere
	std::vector<uint8_t> *seed = nullptr; // the fuzzer's bytes, if asked
	Memo *memo = nullptr;                 // if one is kept
};

// Choices answered from `s`.
sim::Choices choices(Stack &s);
// Moves `s` to the next case; false once every case is done.
bool advance(Stack &s);
// The same, after a case that `failed` or not, skipping what the memo
// has found done and keeping in it what this case completes.
bool advance_remembering(Stack &s, bool failed);
int weight(const Pick &p, uint32_t value);

// The picks on the stack: replayed, and then defaults, they make its case.
std::string replay_string(const Stack &s);
bool parse_replay(const char *text, Stack &s);

// The bytes that make the fuzzer take the same choices, appended to
// `seed` as the fuzzer consumes them (it reads from the end of its
// input, so the input is their reverse).
void seed_choice(std::vector<uint8_t> &seed, size_t value, sim::What what,
                 size_t count);
void seed_answer(std::vector<uint8_t> &seed, uint8_t byte);

} // namespace explore

#endif
