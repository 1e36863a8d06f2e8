// libFuzzer target for the relay.  The real relay() runs in-process over
// the simulated descriptors of relay_sim.hpp, in a case that
// relay_case.hpp builds from the fuzz input and relay_judge.hpp judges.
// The input gives the table and the input stream, as fuzz_bytes.hpp lays
// them out, then a byte per call for what it answers; once it runs out
// every call succeeds in full.  A violation names its property, prints
// the case and aborts.
#include "fuzz_bytes.hpp"
#include "relay_case.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// The bytes being read, and the byte of the group being read.
struct Bytes {
	FuzzedDataProvider fdp;
	uint8_t group = 0;
};

size_t fuzz_choose(sim::Choices &c, sim::What what, size_t count)
{
	Bytes &b = *static_cast<Bytes *>(c.source);
	const fuzz_bytes::Field f = fuzz_bytes::field(what);
	switch (f.takes) {
	case fuzz_bytes::Takes::new_byte:
		b.group = b.fdp.ConsumeIntegral<uint8_t>();
		return fuzz_bytes::value(f, b.group);
	case fuzz_bytes::Takes::group_byte:
		return fuzz_bytes::value(f, b.group);
	case fuzz_bytes::Takes::range:
		break;
	}
	return b.fdp.ConsumeIntegralInRange<size_t>(0, count - 1);
}

// The fuzzer's cases leave no file pending, so every answer is offered.
sim::Answer fuzz_answer(sim::Choices &c, std::span<const sim::Range> ranges,
                        const sim::File &f, size_t n, size_t /*first*/)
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
