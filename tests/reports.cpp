/*
 * Fills in report texts: each {NAME} becomes the description that a helper program prints for that
 * error. The scan looks the name up in a fixed table, then in a cache, and only a new pair of
 * helper and number spawns a process. Problems are recorded as test failures and the scan goes on,
 * so the caller still gets a string.
 */
#include "reports.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The errors the tables name.
const std::map<std::string, int, std::less<>> errors = {
        {"EBADF", EBADF},
        {"ENOSPC", ENOSPC},
        {"EPIPE", EPIPE},
        {"EIO", EIO},
        {"EDQUOT", EDQUOT},
        {"EISDIR", EISDIR},
        {"EFBIG", EFBIG},
        {"ECONNRESET", ECONNRESET},
        // A number no C library has a description for.
        {"4000", 4000},
};

// The helper that words errors as the vorn that ran does.
std::string helper(bool fault_build)
{
	const char *chosen = getenv("VORN_ERROR_TEXTS");
	// The environment's choice counts only outside the fault build; unset or empty, it gives way
	// to the compiled-in path.
	if (!fault_build && chosen != nullptr && *chosen != '\0')
		return chosen;
	return VORN_ERROR_TEXTS_BIN;
}

// What `helper` prints for `error`: its first line.
std::string ask(const std::string &helper, int error)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return "";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
	std::string number = std::to_string(error);
	std::string path = helper;
	char *argv[] = {path.data(), number.data(), nullptr};
	pid_t pid = -1;
	const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr,
	                               argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	// This write end must go before the read, or read_all would wait for an end of file that never
	// comes.
	close(fds[1]);
	std::string said = failed == 0 ? read_all(fds[0]) : "";
	close(fds[0]);
	int status = -1;
	if (failed == 0 && (waitpid(pid, &status, 0) != pid || status != 0))
		said.clear();
	return said.substr(0, said.find('\n'));
}

// What `helper` prints for `error`, asked once for each.
std::string description(const std::string &helper, int error)
{
	static std::map<std::pair<std::string, int>, std::string> known;
	// A new key starts with an empty string. A failed ask leaves it empty, so only the first
	// request reports the failure.
	auto [at, added] = known.try_emplace({helper, error});
	if (added) {
		at->second = ask(helper, error);
		if (at->second.empty())
			ADD_FAILURE()
			        << helper << " told no description of error "
			        << error;
	}
	return at->second;
}

} // namespace

std::string worded(std::string_view reports, bool fault_build)
{
	std::string out;
	for (size_t at = 0; at < reports.size();) {
		const size_t open = reports.find('{', at);
		// In "x {EIO} y" open is 2 and close is 6, so the name has 6 - 2 - 1 = 3 letters and the
		// scan resumes at 7.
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
