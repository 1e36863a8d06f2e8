// How the C library the tool is built with words error numbers.  With
// numbers, prints that library's description of each error number, one
// a line: built as the tool is, with the same C library, it tells the
// tests what the tool's reports must say, without asking the tool's own
// code (glibc and musl word some errors apart: EIO is "Input/output
// error" and "I/O error").  With --forms, prints the form of each of the
// tool's messages as "name<TAB>form", one a line, for the docs' checks.
//   vorn_error_texts NUMBER ...
//   vorn_error_texts --forms
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "message_forms.hpp"

namespace {

bool print(std::initializer_list<std::string_view> pieces)
{
	return std::ranges::all_of(pieces, [](std::string_view piece) {
		return write(1, piece.data(), piece.size()) ==
		       static_cast<ssize_t>(piece.size());
	});
}

// The C library's own words: glibc's untranslated description, or its
// "Unknown error N" for a number it has none for; elsewhere strerror's.
const char *description(int error)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
	const char *text = strerrordesc_np(error);
	if (text != nullptr)
		return text;
#endif
	return strerror(error);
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
		const char *text = description(
		        static_cast<int>(std::strtol(argv[i], nullptr, 10)));
		if (!print({text, "\n"}))
			return 1;
	}
	return 0;
}
