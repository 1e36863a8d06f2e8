/*
 * Keeps written bytes as merged runs of input offsets, and compares two such records run by run,
 * reading the input only where offsets differ.
 */
#include "relay_bytes.hpp"

#include <algorithm>

namespace sim {

void Bytes::append(size_t offset, size_t len)
{
	if (len == 0)
		return;
	// Unchecked, a corrupt piece of length 1 would wrap to end at 0 and absorb a piece at offset
	// 0.
	if (!pieces.empty() && offset != corrupt &&
	    pieces.back().offset != corrupt &&
	    pieces.back().offset + pieces.back().len == offset)
		pieces.back().len += len;
	else
		pieces.push_back({offset, len});
	size += len;
}

size_t first_difference(const Bytes &a, const Bytes &b, std::string_view input)
{
	size_t i = 0;    // a's piece
	size_t j = 0;    // b's
	size_t in_a = 0; // bytes of a.pieces[i] passed
	size_t in_b = 0;
	size_t at = 0;
	while (i < a.pieces.size() && j < b.pieces.size()) {
		const Piece &x = a.pieces[i];
		const Piece &y = b.pieces[j];
		size_t run = std::min(x.len - in_a, y.len - in_b);
		if (x.offset == corrupt || y.offset == corrupt)
			return at;
		const char *p = input.data() + x.offset + in_a;
		const char *q = input.data() + y.offset + in_b;
		// Equal pointers are the same bytes.
		if (p != q)
			for (size_t k = 0; k < run; k++)
				if (p[k] != q[k])
					return at + k;
		at += run;
		in_a += run;
		in_b += run;
		if (in_a == x.len)
			i++, in_a = 0;
		if (in_b == y.len)
			j++, in_b = 0;
	}
	// One side has run out, so with unequal sizes this is the shorter one's length.
	return a.size == b.size ? SIZE_MAX : at;
}

} // namespace sim
