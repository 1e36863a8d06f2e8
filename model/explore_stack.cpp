#include "explore.hpp"
#include "relay_case.hpp"

#include <algorithm>
#include <cstdlib>

namespace explore {

namespace {

using sim::What;

// The input lengths explored: empty, shorter than a chunk (1 byte, which
// no write can cut short; 3 bytes, cut to 1 or 2: n/2 is 1 there),
// and one to three whole chunks.  The relay treats a chunk by its length
// alone, and the judge checks every byte, so a longer input only repeats
// a chunk; a short read is a choice of its own.  Like the bound on the
// entries, this small scope holds only while the relay keeps no counter,
// index or descriptor-valued state of its own; tests/scope_test.cpp runs
// the real binary past it, where a relay that kept such state would fail.
const size_t lengths[] = {0, 1, 3, 4096, 8192, 12288};

uint32_t pick(Stack &s, uint32_t count, Weight w)
{
	if (s.next < s.picks.size()) // a replayed value may be out of range
		return std::min(s.picks[s.next++].value, count - 1);
	s.picks.push_back({0, count, w});
	s.next++;
	return 0;
}

size_t length_count(const Bounds &b)
{
	size_t n = 0;
	while (n < std::size(lengths) && lengths[n] <= b.chunks * 4096)
		n++;
	return n;
}

// A descriptor is non-blocking unless a fault makes it blocking: a
// non-blocking one may answer EAGAIN and need not, so its answers include
// every blocking one's, but the relay can ask fcntl which it is, and may
// act on what it hears.  A blocking socket has a send time-out, so it
// answers EAGAIN and short writes as well, and as a real network gives
// them routinely, it is no fault: a socket is either, at no cost.  A regular
// file or a block device is blocking unless a fault makes it O_NONBLOCK, which
// changes nothing it answers but what fcntl says.  The input at 0 rather than
// 10, and standard output and error of another kind than a pipe and a terminal,
// count as a fault each: a relay can tell them apart only by a number or a kind
// it singles out.  An input whose chunks are all the same counts as a fault
// too; its bytes are otherwise the same pattern in every case.
size_t value_of(Stack &s, What what, size_t count)
{
	switch (what) {
	case What::input_nonblocking:
	case What::nonblocking:
		return 1 - pick(s, 2, Weight::nonzero);
	case What::socket_nonblocking:
		return 1 - pick(s, 2, Weight::none);
	case What::storage_nonblocking:
	case What::input_number:
	case What::stdout_kind:
	case What::stderr_kind:
		return pick(s, static_cast<uint32_t>(count), Weight::nonzero);
	case What::seed:
		return 0;
	case What::entries:
		return pick(s, static_cast<uint32_t>(s.bounds.entries),
		            Weight::none);
	case What::entry:
		return pick(s, 8, Weight::entry);
	case What::length:
		return lengths[pick(
		        s, static_cast<uint32_t>(length_count(s.bounds)),
		        Weight::none)];
	case What::fstat_fails:
	case What::close_error:
	case What::repeated:
	case What::shown: // a call answered otherwise than in full
		return pick(s, static_cast<uint32_t>(count), Weight::nonzero);
	case What::lazy_entry:
		return pick(s, sim::lazy_entries, Weight::lazy_entry);
	case What::input_kind:
	case What::earlier:
	case What::shared:
	case What::not_open:
	case What::entry_more:
	case What::standard:
	case What::new_kind:
	case What::lazy_more:
		break;
	}
	return pick(s, static_cast<uint32_t>(count), Weight::none);
}

size_t stack_choose(sim::Choices &c, What what, size_t count)
{
	Stack &s = *static_cast<Stack *>(c.source);
	if (s.next == 0) // a case's first choice
		s.entry_at.clear();
	if (what == What::entry || what == What::lazy_entry)
		s.entry_at.push_back(s.next);
	size_t v = value_of(s, what, count);
	if (s.seed != nullptr)
		seed_choice(*s.seed, v, what, count);
	return v;
}

// A call's answers are told apart by what they do, not by the bytes
// that would give them in the fuzzer.
sim::Answer stack_answer(sim::Choices &c, std::span<const sim::Range> ranges,
                         const sim::File &f, size_t n, size_t first)
{
	Stack &s = *static_cast<Stack *>(c.source);
	// A pick replayed from the exploration has the count it was made
	// with, as the same call asks again; one parsed from a replay string
	// does not.
	bool counted =
	        s.next < s.picks.size() && s.picks[s.next].count != UINT32_MAX;
	auto count = counted ? s.picks[s.next].count
	                     : static_cast<uint32_t>(
	                               sim::answer_count(ranges, f, n) - first);
	// Past the full answer, the fault was counted where the call showed
	// the file's kind (What::shown).
	const size_t i =
	        first +
	        pick(s, count, first > 0 ? Weight::none : Weight::nonzero);
	if (s.seed != nullptr)
		seed_answer(*s.seed, sim::answer_byte(ranges, i, f, n));
	return sim::nth_answer(ranges, i, f, n);
}

int limit(const Stack &s)
{
	int best = s.best_faults != nullptr ? s.best_faults->load()
	                                    : s.bounds.faults;
	return best < s.bounds.faults ? best : s.bounds.faults;
}

} // namespace

sim::Choices choices(Stack &s)
{
	return {stack_choose, stack_answer, &s};
}

int weight(const Pick &p, uint32_t value)
{
	switch (p.weight) {
	case Weight::none:
		return 0;
	case Weight::nonzero:
		return value != 0 ? 1 : 0;
	case Weight::entry:
		return value == sim::entry_not_open ? 1 : 0;
	case Weight::lazy_entry:
		break;
	}
	return value == sim::lazy_not_open ? 1 : 0;
}

// The last pick that can take another value within the bound does;
// every pick above it is dropped, to be asked for again at its default.
// A case with more faults than one already found is not needed for the
// smallest counterexample, so the bound shrinks to that.
bool advance(Stack &s)
{
	s.picks.resize(s.next);
	while (s.picks.size() > s.fixed) {
		Pick &p = s.picks.back();
		s.faults -= weight(p, p.value);
		for (uint32_t v = p.value + 1; v < p.count; v++)
			if (s.faults + weight(p, v) <= limit(s)) {
				p.value = v;
				s.faults += weight(p, v);
				s.next = 0;
				return true;
			}
		s.picks.pop_back();
	}
	return false;
}

std::string replay_string(const Stack &s)
{
	std::string out;
	for (size_t i = 0; i < s.picks.size(); i++) {
		if (i > 0)
			out += '.';
		out += std::to_string(s.picks[i].value);
	}
	return out;
}

bool parse_replay(const char *text, Stack &s)
{
	s.picks.clear();
	while (*text != '\0') {
		char *end = nullptr;
		unsigned long v = strtoul(text, &end, 10);
		if (end == text || (*end != '.' && *end != '\0'))
			return false;
		s.picks.push_back(
		        {static_cast<uint32_t>(v), UINT32_MAX, Weight::none});
		text = *end == '.' ? end + 1 : end;
	}
	s.fixed = s.picks.size();
	return true;
}

} // namespace explore
