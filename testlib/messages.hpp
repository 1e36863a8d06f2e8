// The tool's messages, each in the form its README and manual page list
// it: the words the tool writes, with each part that varies as a word in
// capitals (REASON is the C library's description of an error, NAME the
// name the tool was started by).  The tests' expected reports, the
// explorer's judge and the docs' checks (through vorn_error_texts
// --forms) all read this one table.  The tool keeps its own words apart,
// so that a message changed in the tool alone fails the tests, and one
// changed here alone fails them too.
#ifndef VORN_TESTLIB_MESSAGES_HPP
#define VORN_TESTLIB_MESSAGES_HPP

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

namespace message {
inline constexpr std::string_view no_fds = "Error: No fds given";
inline constexpr std::string_view invalid_fd = "Error: Invalid fd 'ARG'";
inline constexpr std::string_view invalid_option =
        "NAME: invalid option -- 'X'";
inline constexpr std::string_view missing_argument =
        "NAME: option requires an argument -- 'r'";
inline constexpr std::string_view write_failed = "write - closing fd: REASON";
inline constexpr std::string_view short_write =
        "Could not write all data: wrote N of M bytes";
inline constexpr std::string_view read_failed = "read: REASON";
inline constexpr std::string_view close_failed = "close: REASON";
} // namespace message

struct MessageForm {
	const char *name; // what the docs' checks call it
	std::string_view form;
};

// In the order the README and the manual page list them.
inline constexpr MessageForm message_forms[] = {
        {"no_fds", message::no_fds},
        {"invalid_fd", message::invalid_fd},
        {"invalid_option", message::invalid_option},
        {"missing_argument", message::missing_argument},
        {"write_failed", message::write_failed},
        {"short_write", message::short_write},
        {"read_failed", message::read_failed},
        {"close_failed", message::close_failed},
};

// The line the tool writes for `form`: each word in capitals replaced in
// turn by one of `parts`, and a newline.  said(message::short_write,
// {"1904", "4096"}) is "Could not write all data: wrote 1904 of 4096
// bytes\n".  A form given too few parts keeps its words for the rest,
// which no report of the tool's can match.
inline std::string said(std::string_view form,
                        std::initializer_list<std::string_view> parts)
{
	auto is_capital = [](char c) {
		return std::isupper(static_cast<unsigned char>(c)) != 0;
	};
	auto is_letter = [](char c) {
		return std::isalpha(static_cast<unsigned char>(c)) != 0;
	};
	std::string line;
	const std::string_view *part = parts.begin();
	size_t at = 0;
	while (at < form.size()) {
		size_t end = at;
		while (end < form.size() && is_letter(form[end]))
			end++;
		if (end == at) {
			line += form[at++];
			continue;
		}
		const std::string_view word = form.substr(at, end - at);
		bool placeholder = true;
		for (char c : word)
			placeholder = placeholder && is_capital(c);
		if (placeholder && part != parts.end())
			line += *part++;
		else
			line += word;
		at = end;
	}
	return line + "\n";
}

#endif
