// libFuzzer target for the relay.  The real relay() runs in-process over
// the simulated descriptors of relay_sim.hpp, in a case that
// relay_case.hpp builds from the fuzz input and relay_judge.hpp judges.
// The input gives the table and the input stream, then a byte per call
// for what it answers; once it runs out every call succeeds in full.  A
// violation names its property, prints the case and aborts.
//
// What each byte means is kept from one version to the next, so that the
// corpus keeps its meaning: a new choice takes bits that were unused
// before.  The explorer writes its counterexamples in this form too
// (fuzz/explore_seed.cpp), and the two must change together.
#include "relay_case.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using sim::What;

// The bytes being read, and the last byte of each group of choices that
// share one: the input's, an entry's, and a new descriptor's flags.
struct Bytes {
	FuzzedDataProvider fdp;
	uint8_t input = 0;
	uint8_t entry = 0;
	uint8_t flags = 0;
};

size_t fuzz_choose(sim::Choices &c, What what, size_t count)
{
	Bytes &b = *static_cast<Bytes *>(c.source);
	switch (what) {
	case What::input_nonblocking:
		b.input = b.fdp.ConsumeIntegral<uint8_t>();
		return b.input & 1U;
	case What::input_kind:
		return b.input >> 6U;
	case What::entry:
		b.entry = b.fdp.ConsumeIntegral<uint8_t>();
		return b.entry % 8U;
	case What::shared:
		return (b.entry >> 3U) & 1U;
	case What::nonblocking:
		b.flags = b.fdp.ConsumeIntegral<uint8_t>();
		return b.flags & 1U;
	case What::fstat_fails:
		return (b.flags & 6U) == 6U ? 1 : 0;
	case What::close_error:
		return (b.flags >> 6U) % 3U;
	case What::seed:
		return b.fdp.ConsumeIntegral<uint8_t>();
	case What::entries:
	case What::earlier:
	case What::not_open:
	case What::length:
		break;
	}
	return b.fdp.ConsumeIntegralInRange<size_t>(0, count - 1);
}

sim::Answer fuzz_answer(sim::Choices &c, std::span<const sim::Range> ranges,
                        const sim::File &f, size_t n)
{
	Bytes &b = *static_cast<Bytes *>(c.source);
	return sim::byte_answer(ranges, f, n, b.fdp.ConsumeIntegral<uint8_t>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Bytes bytes{FuzzedDataProvider(data, size)};
	sim::Choices c{fuzz_choose, fuzz_answer, &bytes};
	judge::Verdict v = relay_case::check_case(c);
	if (v.failed) {
		relay_case::print_case(stderr, v);
		abort();
	}
	return 0;
}
