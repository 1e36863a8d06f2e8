// The fuzzer's bytes for the explorer's choices, as fuzz_bytes.hpp lays
// them out.
#include "explore.hpp"
#include "fuzz_bytes.hpp"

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

} // namespace explore
