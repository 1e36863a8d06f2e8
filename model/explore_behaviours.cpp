// Whether the explorer's pending kinds lose a behaviour: every case of a
// bound is run both ways, with every kind picked at once (as the fuzzer
// picks them) and with kinds left pending until a call shows them, and
// each case's behaviour, a hash of all that the relay and the judge can
// see of it, is gathered into a set per way.  Leaving a kind pending is
// sound when the sets are the same: no behaviour that some world shows
// goes unexplored, and none is made up.  What goes into a behaviour is
// every call with its answer, what stderr got, what each number and
// file got, what the relay returned, and the verdict; not the kinds
// themselves, which the relay and the judge know of only through calls.
#include "explore.hpp"
#include "relay_case.hpp"

#include <cstdio>
#include <unordered_set>

namespace explore {

namespace {

struct Hash {
	uint64_t h = 14695981039346656037ULL; // FNV-1a, 64 bits

	void add(uint64_t v)
	{
		for (int i = 0; i < 8; i++) {
			h ^= (v >> (8 * i)) & 0xff;
			h *= 1099511628211ULL;
		}
	}
};

} // namespace

uint64_t behaviour(const judge::Verdict &v)
{
	const sim::World &w = sim::world;
	Hash h;
	for (int fd : relay_case::table)
		h.add(static_cast<uint64_t>(fd));
	h.add(static_cast<uint64_t>(w.input_fd));
	h.add(reinterpret_cast<uintptr_t>(w.input.data()));
	h.add(w.input.size());
	for (const sim::Event &e : w.events) {
		h.add(static_cast<uint64_t>(e.call));
		h.add(static_cast<uint64_t>(e.fd));
		h.add(e.offset);
		h.add(e.len);
		h.add(static_cast<uint64_t>(e.events));
		h.add(static_cast<uint64_t>(e.timeout));
		h.add(static_cast<uint64_t>(e.result));
		h.add(static_cast<uint64_t>(e.err));
		h.add(static_cast<uint64_t>(e.revents));
		h.add(e.reported);
		h.add(e.report ? 1 : 0);
	}
	for (char c : sim::reports())
		h.add(static_cast<unsigned char>(c));
	for (const sim::Number &num : w.numbers)
		h.add(num.file * 2 + (num.open ? 1 : 0));
	for (const sim::File &f : w.files) {
		h.add(f.got.size);
		for (const sim::Piece &p : f.got.pieces) {
			h.add(p.offset);
			h.add(p.len);
		}
	}
	for (int fd : w.closes)
		h.add(static_cast<uint64_t>(fd));
	h.add(w.mallocs);
	h.add((w.capped ? 1 : 0) + (w.forever ? 2 : 0));
	h.add(static_cast<uint64_t>(relay_case::result));
	h.add(v.failed ? 1 + static_cast<uint64_t>(v.property) : 0);
	return h.h;
}

namespace {

// Runs every case within `b`, one way, calling each(hash, stack).
template <typename F> size_t each_case(const Bounds &b, bool pending, F each)
{
	Stack s{.bounds = b};
	sim::Choices c = choices(s);
	size_t cases = 0;
	do {
		s.next = 0;
		const judge::Verdict v = relay_case::check_case(c, pending);
		cases++;
		if (!each(behaviour(v), s))
			break;
	} while (advance(s));
	return cases;
}

// The behaviours of every case within `b`, one way, and how many cases
// ran; with kinds pending, each case is also made again with every kind
// picked at once, as its calls showed them, and `otherwise` counts those
// that then run otherwise: each pending case must stand for a case of the
// worlds it leaves open, and the fuzzer's seed for it is made so.
struct Gathered {
	std::unordered_set<uint64_t> seen{};
	size_t cases = 0;
	size_t otherwise = 0;
};

Gathered gather(const Bounds &b, bool pending)
{
	Gathered g;
	g.cases = each_case(b, pending, [&](uint64_t h, const Stack &s) {
		g.seen.insert(h);
		Stack again{.picks = s.picks, .fixed = s.picks.size()};
		std::vector<uint8_t> seed;
		if (pending && !plain_seed(again, seed) && g.otherwise++ == 0)
			printf("made with every kind picked at once, this case "
			       "runs otherwise: --replay %s\n",
			       replay_string(s).c_str());
		return true;
	});
	return g;
}

// Prints a case of one way whose behaviour the other way lacks.
void print_missing(const Bounds &b, bool pending,
                   const std::unordered_set<uint64_t> &other)
{
	each_case(b, pending, [&](uint64_t h, const Stack &s) {
		if (other.contains(h))
			return true;
		printf("  for instance: %s--replay %s\n",
		       pending ? "" : "--plain ", replay_string(s).c_str());
		return false;
	});
}

} // namespace

int compare_behaviours(const Bounds &b)
{
	const Gathered plain = gather(b, false);
	const Gathered pending = gather(b, true);
	size_t lost = 0;
	for (uint64_t h : plain.seen)
		lost += pending.seen.contains(h) ? 0 : 1;
	size_t made_up = 0;
	for (uint64_t h : pending.seen)
		made_up += plain.seen.contains(h) ? 0 : 1;
	printf("%zu behaviours in %zu cases with every kind picked at once, "
	       "%zu in %zu cases with kinds pending: ",
	       plain.seen.size(), plain.cases, pending.seen.size(),
	       pending.cases);
	if (lost == 0 && made_up == 0 && pending.otherwise == 0) {
		printf("the same\n");
		return 0;
	}
	printf("%zu lost, %zu made up, %zu pending cases that run otherwise "
	       "with every kind picked at once\n",
	       lost, made_up, pending.otherwise);
	if (lost != 0)
		print_missing(b, false, pending.seen);
	if (made_up != 0)
		print_missing(b, true, plain.seen);
	return 1;
}

} // namespace explore
