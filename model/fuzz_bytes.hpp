// How the relay fuzzer's input bytes give the case builder's choices:
// the one description that both directions read.  fuzz/fuzz_relay.cpp
// turns bytes into choices; explore_seed.cpp turns the explorer's choices
// back into bytes, so that a counterexample replays in the fuzzer.
//
// A choice that opens a group takes the next byte; the others of its
// group, which the case builder asks for right after it, read bits of
// that same byte.  Any other choice takes what FuzzedDataProvider's
// ConsumeIntegralInRange(0, count - 1) takes.  What each byte means is
// kept from one version to the next, so that the corpus keeps its
// meaning: a new choice takes bits that were unused before.
#ifndef VORN_MODEL_FUZZ_BYTES_HPP
#define VORN_MODEL_FUZZ_BYTES_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "relay_choices.hpp"

namespace fuzz_bytes {

enum class Takes { new_byte, group_byte, range };

struct Field {
	Takes takes;
	unsigned shift;  // where its bits start in the byte
	unsigned mask;   // which bits, after the shift
	bool all_set;    // 1 when all of them are set, 0 otherwise
	unsigned modulo; // the bits modulo this, or 0 for the bits as such
};

constexpr Field field(sim::What what)
{
	using sim::What;
	switch (what) {
	case What::input_nonblocking:
		return {Takes::new_byte, 0, 1, false, 0};
	case What::input_kind:
		return {Takes::group_byte, 6, 3, false, 0};
	case What::input_number: // bits 1 to 5 were unused before
		return {Takes::group_byte, 1, 1, false, 0};
	case What::stdout_kind:
		return {Takes::group_byte, 2, 3, false, 0};
	case What::stderr_kind:
		return {Takes::group_byte, 4, 3, false, 0};
	case What::entry:
		return {Takes::new_byte, 0, 7, false, 0};
	case What::shared:
		return {Takes::group_byte, 3, 1, false, 0};
	case What::nonblocking:
	case What::storage_nonblocking: // bit 0 was unused for them before
	case What::socket_nonblocking:
		return {Takes::new_byte, 0, 1, false, 0};
	case What::fstat_fails:
		return {Takes::group_byte, 1, 3, true, 0};
	case What::close_error:
		return {Takes::group_byte, 6, 3, false, 3};
	case What::entry_more: // more_hung_up was -1 before
		return {Takes::group_byte, 4, 3, false, 0};
	case What::standard:
		return {Takes::group_byte, 6, 1, false, 0};
	case What::seed:
		return {Takes::new_byte, 0, 127, false, 0};
	case What::repeated:
		return {Takes::group_byte, 7, 1, false, 0};
	case What::entries:
	case What::earlier:
	case What::not_open:
	case What::length:
	// The explorer's alone: the fuzzer's cases pick every kind at once.
	case What::shown:
	case What::new_kind:
	case What::lazy_entry:
	case What::lazy_more:
		break;
	}
	return {Takes::range, 0, 0, false, 0};
}

// The choice that `byte` gives for a field that is not a range.
constexpr size_t value(const Field &f, uint8_t byte)
{
	unsigned field_bits = (static_cast<unsigned>(byte) >> f.shift) & f.mask;
	if (f.all_set)
		return field_bits == f.mask ? 1 : 0;
	return f.modulo != 0 ? field_bits % f.modulo : field_bits;
}

// The bits, in place in their byte, that give `choice`.
constexpr uint8_t bits(const Field &f, size_t choice)
{
	unsigned v = f.all_set ? (choice != 0 ? f.mask : 0)
	                       : static_cast<unsigned>(choice) & f.mask;
	return static_cast<uint8_t>(v << f.shift);
}

// Whether every choice of `what`, out of `count`, comes back from its
// bits.
constexpr bool round_trips(sim::What what, size_t count)
{
	const Field f = field(what);
	for (size_t choice = 0; choice < count; choice++)
		if (value(f, bits(f, choice)) != choice)
			return false;
	return true;
}

// Whether two fields of one group leave each other's bits alone.
constexpr bool apart(sim::What a, sim::What b)
{
	const Field f = field(a), g = field(b);
	return ((f.mask << f.shift) & (g.mask << g.shift)) == 0;
}

// Every choice the fuzzer's bytes give, of as many as the case builder
// asks with (sim::choice_count), comes back from its bits.
constexpr sim::What byte_choices[] = {sim::What::input_nonblocking,
                                      sim::What::input_kind,
                                      sim::What::input_number,
                                      sim::What::stdout_kind,
                                      sim::What::stderr_kind,
                                      sim::What::entry,
                                      sim::What::shared,
                                      sim::What::nonblocking,
                                      sim::What::storage_nonblocking,
                                      sim::What::socket_nonblocking,
                                      sim::What::fstat_fails,
                                      sim::What::close_error,
                                      sim::What::entry_more,
                                      sim::What::standard,
                                      sim::What::seed,
                                      sim::What::repeated};
static_assert(std::ranges::all_of(byte_choices, [](sim::What what) {
	return round_trips(what, sim::choice_count(what));
}));
static_assert(apart(sim::What::input_nonblocking, sim::What::input_kind) &&
              apart(sim::What::input_nonblocking, sim::What::input_number) &&
              apart(sim::What::input_nonblocking, sim::What::stdout_kind) &&
              apart(sim::What::input_nonblocking, sim::What::stderr_kind) &&
              apart(sim::What::input_kind, sim::What::input_number) &&
              apart(sim::What::input_kind, sim::What::stdout_kind) &&
              apart(sim::What::input_kind, sim::What::stderr_kind) &&
              apart(sim::What::input_number, sim::What::stdout_kind) &&
              apart(sim::What::input_number, sim::What::stderr_kind) &&
              apart(sim::What::stdout_kind, sim::What::stderr_kind) &&
              apart(sim::What::entry, sim::What::shared) &&
              apart(sim::What::entry, sim::What::entry_more) &&
              apart(sim::What::entry, sim::What::standard) &&
              apart(sim::What::shared, sim::What::entry_more) &&
              apart(sim::What::shared, sim::What::standard) &&
              apart(sim::What::entry_more, sim::What::standard) &&
              apart(sim::What::seed, sim::What::repeated) &&
              apart(sim::What::nonblocking, sim::What::fstat_fails) &&
              apart(sim::What::nonblocking, sim::What::close_error) &&
              apart(sim::What::storage_nonblocking, sim::What::fstat_fails) &&
              apart(sim::What::storage_nonblocking, sim::What::close_error) &&
              apart(sim::What::socket_nonblocking, sim::What::fstat_fails) &&
              apart(sim::What::socket_nonblocking, sim::What::close_error) &&
              apart(sim::What::fstat_fails, sim::What::close_error));

} // namespace fuzz_bytes

#endif
