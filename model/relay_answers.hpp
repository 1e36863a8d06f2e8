// The answers a simulated call can get, by its file's kind's tables
// (relay_kinds.cpp), in an order that both the fuzzer's bytes and the
// explorer's picks index (relay_answers.cpp).
#ifndef VORN_MODEL_RELAY_ANSWERS_HPP
#define VORN_MODEL_RELAY_ANSWERS_HPP

#include "relay_kinds.hpp"
#include "relay_world.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// The answer a call gets: its outcome, errno, and the bytes it moves.
struct Answer {
	Effect outcome;
	int err;
	size_t moved;
};

// The answers a call on `f` for `n` bytes can get, by `ranges`, in the
// order of the ranges with repeats left out, the full answer first; a
// part is the short counts 1, n/2 and n-1: both ends, and one that is
// neither, for a relay that would tell them apart.
size_t answer_count(std::span<const Range> ranges, const File &f, size_t n);
Answer nth_answer(std::span<const Range> ranges, size_t i, const File &f,
                  size_t n);
// The answer of schedule byte `b`, and a byte that gives answer i.
Answer byte_answer(std::span<const Range> ranges, const File &f, size_t n,
                   uint8_t b);
uint8_t answer_byte(std::span<const Range> ranges, size_t i, const File &f,
                    size_t n);

} // namespace sim

#endif
