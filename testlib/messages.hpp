// The line the tool writes for one of its messages, filled in from its
// form (message_forms.hpp).
#ifndef VORN_TESTLIB_MESSAGES_HPP
#define VORN_TESTLIB_MESSAGES_HPP

#include "message_forms.hpp"

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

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
