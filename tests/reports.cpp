#include "reports.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <gtest/gtest.h>

namespace {

// The errors the tables name.
const std::map<std::string, int, std::less<>> errors = {
        {"EBADF", EBADF}, {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
        {"EIO", EIO},     {"EDQUOT", EDQUOT}, {"EISDIR", EISDIR},
        {"EFBIG", EFBIG}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

// The helper that words errors as the vorn that ran does.
std::string helper(bool fault_build)
{
	const char *chosen = getenv("VORN_ERROR_TEXTS");
	if (!fault_build && chosen != nullptr && *chosen != '\0')
		return chosen;
	return VORN_ERROR_TEXTS_BIN;
}

// What `helper` prints for `error`, asked once for each.
std::string description(const std::string &helper, int error)
{
	static std::map<std::pair<std::string, int>, std::string> known;
	auto [at, added] = known.try_emplace({helper, error});
	if (!added)
		return at->second;
	const std::string command = "'" + helper + "' " + std::to_string(error);
	FILE *p = popen(command.c_str(), "r");
	std::string text;
	if (p != nullptr) {
		for (int c; (c = fgetc(p)) != EOF && c != '\n';)
			text += static_cast<char>(c);
		if (pclose(p) != 0)
			text.clear();
	}
	if (text.empty())
		ADD_FAILURE()
		        << command << " told no description of error " << error;
	at->second = text;
	return text;
}

} // namespace

std::string worded(std::string_view reports, bool fault_build)
{
	std::string out;
	for (size_t at = 0; at < reports.size();) {
		const size_t open = reports.find('{', at);
		const size_t close = reports.find('}', open);
		if (open == std::string_view::npos ||
		    close == std::string_view::npos) {
			out += reports.substr(at);
			break;
		}
		out += reports.substr(at, open - at);
		const std::string_view name =
		        reports.substr(open + 1, close - open - 1);
		const auto known = errors.find(name);
		if (known == errors.end()) {
			ADD_FAILURE() << "no error " << name
			              << " known to the report tables";
			out += reports.substr(open, close + 1 - open);
		} else {
			out += description(helper(fault_build), known->second);
		}
		at = close + 1;
	}
	return out;
}
