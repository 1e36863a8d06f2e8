// How the vorn it is built with words its reports.  With numbers, prints
// the description that vorn gives each error number, one a line: built as
// the tool is, with the same C library, it tells the tests how that vorn
// words its reports (glibc and musl word some errors apart: EIO is
// "Input/output error" and "I/O error").  With --forms, prints the form
// of each of the tool's messages as "name<TAB>form", one a line, for the
// docs' checks.
//   vorn_error_texts NUMBER ...
//   vorn_error_texts --forms
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "message_forms.hpp"
#include "report.hpp"

namespace {

bool print(std::initializer_list<std::string_view> pieces)
{
	return std::ranges::all_of(pieces, [](std::string_view piece) {
		return write(1, piece.data(), piece.size()) ==
		       static_cast<ssize_t>(piece.size());
	});
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && std::string_view(argv[1]) == "--forms") {
		for (const MessageForm &m : message_forms)
			if (!print({m.name, "\t", m.form, "\n"}))
				return 1;
		return 0;
	}
	for (int i = 1; i < argc; i++) {
		const char *text = error_description(
		        static_cast<int>(std::strtol(argv[i], nullptr, 10)));
		if (!print({text != nullptr ? text : "?", "\n"}))
			return 1;
	}
	return 0;
}
