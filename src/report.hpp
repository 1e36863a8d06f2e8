#ifndef VORN_REPORT_HPP
#define VORN_REPORT_HPP

#include <initializer_list>
#include <span>
#include <string_view>

// Write the line made of `pieces`, which ends with its own line end, to
// descriptor 2.  A line of up to PIPE_BUF bytes goes in one write(2), so
// that no other writer's line comes between its pieces; the line is put
// together on the stack, so that no report allocates.
void report_line(std::initializer_list<std::string_view> pieces);

// Room for any 64-bit number in decimal, its sign among it.
constexpr size_t decimal_room = 21;

// The decimal text of `n`, written into `room`.
std::string_view decimal(std::span<char, decimal_room> room, long long n);

// The C library's description of `error`, untranslated, or nullptr for a
// number it does not know.
const char *error_description(int error);

// Report `what`, a colon, a blank and the system's description of the
// current errno, as one line.
void report_error(const char *what);

#endif
