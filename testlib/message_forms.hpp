// The tool's messages, each in the form its README and manual page list
// it: the words the tool writes, with each part that varies as a word in
// capitals (REASON is the C library's description of an error, NAME the
// name the tool was started by).  The tests' expected reports
// (messages.hpp fills a form in), the explorer's judge and the docs'
// checks (through vorn_error_texts --forms) all read this one table.  The
// tool keeps its own words apart, so that a message changed in the tool
// alone fails the tests, and one changed here alone fails them too.
// Only string_view here: the helper that prints the table is built as
// the tool is, with no more of the C++ library than the tool uses.
#ifndef VORN_TESTLIB_MESSAGE_FORMS_HPP
#define VORN_TESTLIB_MESSAGE_FORMS_HPP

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

#endif
