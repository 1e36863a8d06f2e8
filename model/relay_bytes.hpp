// What a simulated file got, and what the judge wants it to get, as
// pieces of the case's input rather than copies of its bytes.
#ifndef VORN_MODEL_RELAY_BYTES_HPP
#define VORN_MODEL_RELAY_BYTES_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sim {

// Bytes as pieces of the input, by offset and length, so that a case
// copies no payload but into the relay's buffer: what a file got, and
// what the judge wants it to get.  Bytes written that are not the
// input's where the write claims them to be make a piece at `corrupt`,
// which matches nothing.
constexpr size_t corrupt = SIZE_MAX;
struct Piece {
	size_t offset;
	size_t len;
};
struct Bytes {
	std::vector<Piece> pieces{};
	size_t size = 0;
	void append(size_t offset, size_t len);
};
// The first offset at which `a` and `b` differ as bytes of `input`, or
// SIZE_MAX where they are the same.
size_t first_difference(const Bytes &a, const Bytes &b, std::string_view input);

} // namespace sim

#endif
