// The fuzzer's bytes for the explorer's choices, as fuzz_bytes.hpp lays
// them out.  The fuzzer picks every kind at once, so a case whose kinds
// were left pending is made again that way, each file of the kind the
// pending case's calls showed, to take its bytes from.
#include "explore.hpp"
#include "fuzz_bytes.hpp"
#include "relay_case.hpp"

#include <span>
#include <utility>

namespace explore {

void seed_choice(std::vector<uint8_t> &seed, size_t value, sim::What what,
                 size_t count)
{
	const fuzz_bytes::Field f = fuzz_bytes::field(what);
	switch (f.takes) {
	case fuzz_bytes::Takes::new_byte:
		seed.push_back(fuzz_bytes::bits(f, value));
		return;
	case fuzz_bytes::Takes::group_byte:
		seed.back() |= fuzz_bytes::bits(f, value);
		return;
	case fuzz_bytes::Takes::range:
		break;
	}
	// What ConsumeIntegralInRange(0, count - 1) takes: as many bytes as
	// the range needs, the most significant first, none for a range of
	// one value.
	size_t bytes = 0;
	for (size_t range = count - 1; range > 0; range >>= 8U)
		bytes++;
	while (bytes-- > 0)
		seed.push_back(static_cast<uint8_t>(value >> (8 * bytes)));
}

void seed_answer(std::vector<uint8_t> &seed, uint8_t byte)
{
	seed.push_back(byte);
}

namespace {

using sim::What;

// What a case with kinds pending took, in order: its choices, and each
// call's answer (SIZE_MAX where a call on a pending file was answered in
// full without a pick of its own).
struct Taken {
	sim::Choices inner;
	std::vector<std::pair<What, size_t>> chosen{};
	std::vector<sim::Answer> answers{};
	std::vector<bool> full{}; // by answer
};

size_t taking_choose(sim::Choices &c, What what, size_t count)
{
	Taken &t = *static_cast<Taken *>(c.source);
	const size_t v = t.inner.choose(t.inner, what, count);
	t.chosen.emplace_back(what, v);
	if (what == What::shown && v == 0) {
		t.answers.push_back({});
		t.full.push_back(true);
	}
	return v;
}

sim::Answer taking_answer(sim::Choices &c, std::span<const sim::Range> ranges,
                          const sim::File &f, size_t n, size_t first)
{
	Taken &t = *static_cast<Taken *>(c.source);
	const sim::Answer a = t.inner.answer(t.inner, ranges, f, n, first);
	t.answers.push_back(a);
	t.full.push_back(false);
	return a;
}

// The same case given again to a builder that picks every kind at once,
// each choice and answer appended to `seed` as the fuzzer takes it.
struct Given {
	const Taken &taken;
	const std::vector<sim::File> &files; // as the pending case left them
	std::vector<uint8_t> &seed;
	size_t from[32] = {}; // where to look for the next choice of each What
	size_t next_answer = 0;
	size_t more = 0; // entry_more's, after an entry that asks for it
};

// The next choice of `what` the pending case took: choices of one What
// come in the same order both ways, as the builders make the files in
// the same order.
size_t next_of(Given &g, What what)
{
	size_t &at = g.from[static_cast<size_t>(what)];
	while (at < g.taken.chosen.size()) {
		const auto [w, v] = g.taken.chosen[at++];
		if (w == what)
			return v;
	}
	return 0;
}

// An entry, as the pending case's builder made it.
size_t entry_given(Given &g)
{
	const sim::File *made = sim::world.files.size() < g.files.size()
	                                ? &g.files[sim::world.files.size()]
	                                : nullptr;
	switch (next_of(g, What::lazy_entry)) {
	case sim::lazy_new:
		if (made == nullptr) // no such file: the case differs anyway
			return sim::entry_pipe;
		g.more = relay_case::choice_for(What::entry_more, *made);
		return relay_case::choice_for(What::entry, *made);
	case sim::lazy_earlier:
		if (!relay_case::table.empty())
			return sim::entry_earlier;
		g.more = next_of(g, What::lazy_more) == 0 ? sim::more_minus_one
		                                          : sim::more_standard;
		return sim::entry_earlier;
	case sim::lazy_input:
		return sim::entry_input;
	case sim::lazy_not_open:
		return sim::entry_not_open;
	default:
		break;
	}
	g.more = next_of(g, What::lazy_more) == 0 ? sim::more_minus_one
	                                          : sim::more_standard;
	return sim::entry_more;
}

size_t given_choose(sim::Choices &c, What what, size_t count)
{
	Given &g = *static_cast<Given *>(c.source);
	size_t v = 0;
	switch (what) {
	case What::input_kind:
	case What::stdout_kind:
	case What::stderr_kind: {
		const size_t file = what == What::input_kind    ? 0
		                    : what == What::stdout_kind ? 1
		                                                : 2;
		v = relay_case::choice_for(what, g.files[file]);
		break;
	}
	case What::entry:
		v = entry_given(g);
		break;
	case What::entry_more:
		v = g.more;
		break;
	case What::nonblocking:
	case What::storage_nonblocking:
	case What::socket_nonblocking:
		v = relay_case::choice_for(what,
		                           g.files[sim::world.files.size()]);
		break;
	default:
		v = next_of(g, what);
		break;
	}
	seed_choice(g.seed, v, what, count);
	return v;
}

// The answer the pending case's call got, as this call's kind answers it.
sim::Answer given_answer(sim::Choices &c, std::span<const sim::Range> ranges,
                         const sim::File &f, size_t n, size_t /*first*/)
{
	Given &g = *static_cast<Given *>(c.source);
	size_t i = 0;
	if (g.next_answer < g.taken.answers.size() &&
	    !g.taken.full[g.next_answer]) {
		const sim::Answer want = g.taken.answers[g.next_answer];
		const size_t count = sim::answer_count(ranges, f, n);
		for (i = 0; i < count; i++) {
			const sim::Answer a = sim::nth_answer(ranges, i, f, n);
			if (a.outcome == want.outcome && a.err == want.err &&
			    a.moved == want.moved)
				break;
		}
		i = i < count ? i : 0;
	}
	g.next_answer++;
	seed_answer(g.seed, sim::answer_byte(ranges, i, f, n));
	return sim::nth_answer(ranges, i, f, n);
}

} // namespace

bool plain_seed(Stack &s, std::vector<uint8_t> &seed)
{
	Taken taken{choices(s)};
	sim::Choices taking{taking_choose, taking_answer, &taken};
	s.next = 0;
	const uint64_t pending =
	        behaviour(relay_case::check_case(taking, true));
	const std::vector<sim::File> files = sim::world.files;
	Given given{taken, files, seed};
	sim::Choices giving{given_choose, given_answer, &given};
	return behaviour(relay_case::check_case(giving, false)) == pending;
}

} // namespace explore
