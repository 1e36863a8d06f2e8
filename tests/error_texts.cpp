// Prints the description vorn gives each error number on its command
// line, one a line: built as the tool is, with the same C library, it
// tells the tests how that vorn words its reports (glibc and musl word
// some errors apart: EIO is "Input/output error" and "I/O error").
//   vorn_error_texts NUMBER ...
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "report.hpp"

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const char *text = error_description(
		        static_cast<int>(std::strtol(argv[i], nullptr, 10)));
		const std::string_view line = text != nullptr ? text : "?";
		if (write(1, line.data(), line.size()) !=
		            static_cast<ssize_t>(line.size()) ||
		    write(1, "\n", 1) != 1)
			return 1;
	}
	return 0;
}
