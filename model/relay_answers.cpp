// The answers a simulated call can get, by the kinds' answer tables
// (relay_kinds.cpp): each distinct answer once, in the order of the
// ranges, and the schedule byte of the fuzzer's input that gives it.
#include "relay_answers.hpp"

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

// A regular file or a block device is always ready and has no reader to
// leave; a blocking descriptor is never "not ready", but for a socket
// with a send time-out.  Such a range answers in full.
bool applies(const Range &r, const File &f)
{
	if (r.err == EAGAIN)
		return !traits(f.kind).storage &&
		       (f.nonblocking || traits(f.kind).times_out);
	return r.outcome != leaves || !traits(f.kind).storage;
}

// Whether `a` does what one of the `count` answers in `seen` does, which
// it joins if not.  Moving the same bytes is the same answer, whatever
// the outcome is called.
bool seen_before(Answer a, Answer *seen, size_t &count)
{
	bool moves =
	        a.outcome == all || a.outcome == part || a.outcome == nothing;
	Answer key = {moves ? all : a.outcome, a.err, a.moved};
	for (size_t i = 0; i < count; i++)
		if (seen[i].outcome == key.outcome && seen[i].err == key.err &&
		    seen[i].moved == key.moved)
			return true;
	seen[count++] = key;
	return false;
}

// Calls `each(answer, byte)` for every distinct answer by `ranges`, in
// their order, with a schedule byte that gives it; stops when it returns
// true.  A part is 1 at its range's low byte, n-1 at its top and n/2 at
// the byte just below the top.
template <typename F>
void each_answer(std::span<const Range> ranges, const File &f, size_t n, F each)
{
	// A pending file's kind is a placeholder, whose answers are not its.
	if (f.pending != Pending::no)
		abort();
	Answer seen[24];
	size_t count = 0;
	auto offer = [&](Answer a, unsigned b) {
		return !seen_before(a, seen, count) &&
		       each(a, static_cast<uint8_t>(b));
	};
	// A part of 1 byte of 1 is all of it, seen first.
	auto offer_parts = [&](unsigned low, unsigned top) {
		if (n <= 1)
			return offer({part, 0, n}, low);
		return offer({part, 0, 1}, low) ||
		       offer({part, 0, n / 2}, top - 1U) ||
		       offer({part, 0, n - 1}, top);
	};
	unsigned low = 0;
	for (const Range &r : ranges) {
		Answer a = {r.outcome, r.err, r.outcome == all ? n : 0};
		if (!applies(r, f))
			a = {all, 0, n};
		if (a.outcome == part ? offer_parts(low, r.upto)
		                      : offer(a, r.upto))
			return;
		low = r.upto + 1U;
	}
}

} // namespace

size_t answer_count(std::span<const Range> ranges, const File &f, size_t n)
{
	size_t count = 0;
	each_answer(ranges, f, n, [&](Answer, uint8_t) {
		count++;
		return false;
	});
	return count;
}

Answer nth_answer(std::span<const Range> ranges, size_t i, const File &f,
                  size_t n)
{
	Answer found = {all, 0, n};
	each_answer(ranges, f, n, [&](Answer a, uint8_t) {
		found = a;
		return i-- == 0;
	});
	return found;
}

uint8_t answer_byte(std::span<const Range> ranges, size_t i, const File &f,
                    size_t n)
{
	uint8_t found = 0;
	each_answer(ranges, f, n, [&](Answer, uint8_t b) {
		found = b;
		return i-- == 0;
	});
	return found;
}

Answer byte_answer(std::span<const Range> ranges, const File &f, size_t n,
                   uint8_t b)
{
	// Every table ends at 255, so some range always matches.
	auto r = std::find_if(ranges.begin(), ranges.end(),
	                      [b](const Range &c) { return b <= c.upto; });
	unsigned low = r == ranges.begin() ? 0U : (r - 1)->upto + 1U;
	if (!applies(*r, f) || r->outcome == all)
		return {all, 0, n};
	if (r->outcome != part)
		return {r->outcome, r->err, 0};
	// A part is 1 at the range's low end, n-1 at its top, n/2 just
	// below it, and spread between them elsewhere.
	if (n <= 1)
		return {part, 0, n};
	if (b == low || b == r->upto)
		return {part, 0, b == low ? 1 : n - 1};
	if (b == r->upto - 1U)
		return {part, 0, n / 2};
	return {part, 0, 1 + static_cast<size_t>(b) * 131U % (n - 1)};
}

} // namespace sim
