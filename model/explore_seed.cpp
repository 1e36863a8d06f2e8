// The fuzzer's bytes for the explorer's choices: the inverse of the
// mapping in fuzz/relay.cpp, which reads each byte with
// FuzzedDataProvider.  The two must change together.
#include "explore.hpp"

namespace explore {

// A group's first choice takes a byte; the others of its group, which
// the case builder asks for right after it, set bits of that byte.
void seed_choice(std::vector<uint8_t> &seed, size_t value, sim::What what,
                 size_t count)
{
	using sim::What;
	auto bits = static_cast<uint8_t>(value);
	switch (what) {
	case What::input_nonblocking:
	case What::entry:
	case What::nonblocking:
	case What::seed:
		seed.push_back(bits);
		return;
	case What::input_kind:
		seed.back() |= static_cast<uint8_t>(bits << 6U);
		return;
	case What::shared:
		seed.back() |= static_cast<uint8_t>(bits << 3U);
		return;
	case What::fstat_fails:
		seed.back() |= value != 0 ? 6 : 0;
		return;
	case What::close_error:
		seed.back() |= static_cast<uint8_t>(bits << 6U);
		return;
	case What::entries:
	case What::earlier:
	case What::not_open:
	case What::length:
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
