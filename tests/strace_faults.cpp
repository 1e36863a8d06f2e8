#include "strace_faults.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace {

struct Fault {
	int fd;
	char kind;          // 'r', 'w', 'f' or 'c', as faults.cpp counts them
	int nth;            // counted from 1 on its descriptor
	std::string action; // an errno name or number, or "+N" for a write of N
	                    // bytes
};

std::vector<Fault> parsed(const std::string &faults)
{
	static const std::regex form(
	        R"((\d+):([rwfc])(\d+)=(\+\d+|E[A-Z]+|\d+))");
	std::vector<Fault> list;
	std::istringstream each(faults);
	for (std::string one; std::getline(each, one, ',');) {
		std::smatch m;
		if (!std::regex_match(one, m, form)) {
			ADD_FAILURE() << "'" << one << "' is not a fault";
			continue;
		}
		list.push_back({std::stoi(m[1]), m[2].str()[0], std::stoi(m[3]),
		                m[4]});
	}
	return list;
}

// The calls strace traces for a kind; fstat goes by several names, as C
// libraries and architectures make it.
const char *traced_as(char kind)
{
	switch (kind) {
	case 'r':
		return "read";
	case 'w':
		return "write";
	case 'c':
		return "close";
	default:
		return "%fstat";
	}
}

bool is_kind(const std::string &name, char kind)
{
	if (kind != 'f')
		return name == traced_as(kind);
	return name == "fstat" || name == "fstat64" || name == "newfstatat" ||
	       name == "fstatat64" || name == "statx";
}

// A line of strace's log: the call's name and its first argument, the
// descriptor, or -1 where it is none (a stat of a path, AT_FDCWD, which
// strace counts all the same).
struct Line {
	std::string name;
	int fd;
	bool injected;
	std::string text;
};

std::vector<Line> lines_of(const std::string &trace)
{
	static const std::regex call(R"(^([a-z0-9_]+)\(([^,)]*))");
	static const std::regex number(R"(\d+)");
	std::vector<Line> lines;
	std::istringstream each(trace);
	for (std::string text; std::getline(each, text);) {
		std::smatch m;
		if (!std::regex_search(text, m, call))
			continue;
		const std::string first = m[2];
		lines.push_back(
		        {m[1],
		         std::regex_match(first, number) ? std::stoi(first)
		                                         : -1,
		         text.find("(INJECTED)") != std::string::npos, text});
	}
	return lines;
}

// strace's injection of `f`, counted among the calls `dry` traced, or ""
// (with the test failed) where the traced run made no such call.
std::string injection(const Fault &f, const std::vector<Line> &dry)
{
	std::map<std::string, int> count;
	int seen = 0;
	for (const Line &l : dry) {
		const int k = ++count[l.name];
		if (!is_kind(l.name, f.kind) || l.fd != f.fd || ++seen < f.nth)
			continue;
		const std::string result =
		        f.action[0] == '+' ? "retval=" + f.action.substr(1)
		                           : "error=" + f.action;
		return "inject=" + l.name + ":" + result +
		       ":when=" + std::to_string(k);
	}
	ADD_FAILURE() << "the traced run made " << seen << " calls '" << f.kind
	              << "' on " << f.fd << ", not " << f.nth;
	return "";
}

bool shows(const Line &l, const Fault &f)
{
	// strace shows an error it has no name for by its number.
	const std::string result =
	        f.action[0] == '+'   ? "= " + f.action.substr(1)
	        : f.action[0] == 'E' ? "= -1 " + f.action + " "
	                             : "= -1 (errno " + f.action + ")";
	return is_kind(l.name, f.kind) && l.fd == f.fd &&
	       l.text.find(result) != std::string::npos;
}

} // namespace

std::string strace_cannot(const std::string &faults)
{
	std::map<char, int> of_kind;
	for (const Fault &f : parsed(faults)) {
		if (f.action[0] == '+' && f.action != "+0")
			return "a write that takes " + f.action.substr(1) +
			       " bytes: strace's retval would skip the call";
		if (++of_kind[f.kind] > 1)
			return std::string("two faults of the call '") +
			       f.kind +
			       "': strace takes one injection per call";
	}
	return faults.empty() ? "nothing to inject" : "";
}

Outcome injected_by_strace(const std::string &faults, const Traced &run)
{
	const std::vector<Fault> list = parsed(faults);
	std::string calls;
	for (const Fault &f : list)
		calls += std::string(calls.empty() ? "" : ",") +
		         traced_as(f.kind);
	const std::string log = temp_path("strace");
	std::vector<std::string> wrapper = {"strace", "-o", log, "-e",
	                                    "trace=" + calls};
	run(wrapper);
	const std::vector<Line> dry = lines_of(take_file(log));
	for (const Fault &f : list) {
		const std::string inject = injection(f, dry);
		if (inject.empty())
			return {};
		wrapper.insert(wrapper.end(), {"-e", inject});
	}
	Outcome r = run(wrapper);
	const std::string trace = take_file(log);
	size_t injected = 0, placed = 0;
	for (const Line &l : lines_of(trace)) {
		if (!l.injected)
			continue;
		injected++;
		placed += static_cast<size_t>(std::ranges::count_if(
		        list, [&](const Fault &f) { return shows(l, f); }));
	}
	EXPECT_TRUE(injected == list.size() && placed == list.size())
	        << "strace was asked for " << faults << " and injected "
	        << injected << " faults, " << placed << " of them as asked:\n"
	        << trace;
	return r;
}
