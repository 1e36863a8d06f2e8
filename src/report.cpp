#include "report.hpp"
#include "wait.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

// Write all of `line` to descriptor 2, as an output's chunk is written:
// an interrupted write moved nothing and is repeated, a short one is
// finished, and a stderr that another program left non-blocking is
// waited for, so that a report reaches it whenever a blocking one would
// take it.  A report that stderr refuses for good is lost, as there is
// nowhere left to say so.
void put(const char *line, size_t size)
{
	int pause_ms = 0;
	while (size > 0) {
		ssize_t n = write(2, line, size);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && would_block() &&
		    wait_ready(2, POLLOUT, &pause_ms) == 0)
			continue;
		if (n <= 0)
			return;
		line += n;
		size -= static_cast<size_t>(n);
		moved_after_pause(&pause_ms);
	}
}

} // namespace

// glibc's strerror looks for a translation, which allocates since glibc
// 2.41; the tool sets no locale, so the untranslated words are what it
// would find.  Other C libraries' strerror allocates nothing.
const char *error_description(int error)
{
#ifdef VORN_HAVE_STRERRORDESC_NP
	return strerrordesc_np(error);
#else
	return strerror(error);
#endif
}

void report_line(std::initializer_list<std::string_view> pieces)
{
	// A longer line is more than a pipe takes in one piece anyway: it
	// goes in writes of this size.
	char line[PIPE_BUF];
	size_t used = 0;
	for (std::string_view piece : pieces)
		while (!piece.empty()) {
			if (used == sizeof line) {
				put(line, used);
				used = 0;
			}
			const size_t n =
			        std::min(piece.size(), sizeof line - used);
			memcpy(line + used, piece.data(), n);
			used += n;
			piece.remove_prefix(n);
		}
	put(line, used);
}

std::string_view decimal(std::span<char, decimal_room> room, long long n)
{
	const auto end =
	        std::to_chars(room.data(), room.data() + room.size(), n);
	return {room.data(), static_cast<size_t>(end.ptr - room.data())};
}

void report_error(const char *what)
{
	const int error = errno;
	const char *text = error_description(error);
	if (text != nullptr) {
		report_line({what, ": ", text, "\n"});
		return;
	}
	char number[decimal_room];
	report_line({what, ": Unknown error ", decimal(number, error), "\n"});
}
