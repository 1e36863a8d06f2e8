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
// strace counts all the same), and its result.
struct Line {
	std::string name;
	int fd;
	bool injected;
	long result;
	std::string text;
};

std::vector<Line> lines_of(const std::string &trace)
{
	static const std::regex call(R"(^([a-z0-9_]+)\(([^,)]*))");
	static const std::regex number(R"(\d+)");
	static const std::regex result(R"(\) += (-?\d+))");
	std::vector<Line> lines;
	std::istringstream each(trace);
	for (std::string text; std::getline(each, text);) {
		std::smatch m;
		if (!std::regex_search(text, m, call))
			continue;
		const std::string first = m[2];
		std::smatch r;
		const bool has_result = std::regex_search(text, r, result);
		lines.push_back({m[1],
		                 std::regex_match(first, number)
		                         ? std::stoi(first)
		                         : -1,
		                 text.find("(INJECTED)") != std::string::npos,
		                 has_result ? std::stol(r[1]) : -1, text});
	}
	return lines;
}

// The line of `f`'s call in `trace`: the f.nth of its kind on its
// descriptor, or trace.size() where the run made no such call.
size_t call_of(const Fault &f, const std::vector<Line> &trace)
{
	int seen = 0;
	for (size_t i = 0; i < trace.size(); i++)
		if (is_kind(trace[i].name, f.kind) && trace[i].fd == f.fd &&
		    ++seen == f.nth)
			return i;
	return trace.size();
}

// strace's injection of `f` at line `at` of `trace`, counted among the
// process's calls of its name.
std::string injection(const Fault &f, const std::vector<Line> &trace, size_t at)
{
	const std::string &name = trace[at].name;
	long k = 0;
	for (size_t i = 0; i <= at; i++)
		k += trace[i].name == name;
	const std::string result = f.action[0] == '+'
	                                   ? "retval=" + f.action.substr(1)
	                                   : "error=" + f.action;
	return "inject=" + name + ":" + result + ":when=" + std::to_string(k);
}

bool shows(const Line &l, const Fault &f)
{
	// strace shows an error it has no name for by its number.
	const std::string result =
	        f.action[0] == '+'   ? "= " + f.action.substr(1)
	        : f.action[0] == 'E' ? "= -1 " + f.action + " "
	                             : "= -1 (errno " + f.action + ")";
	return l.injected && l.text.find(result) != std::string::npos;
}

std::string text_of(const std::vector<Line> &trace)
{
	std::string text;
	for (const Line &l : trace)
		text += l.text + "\n";
	return text;
}

// The holes that the injected writes taking part of their bytes left:
// each at what the fault build's writes would have moved before it.
std::vector<Hole> holes_of(const std::vector<Line> &trace)
{
	std::vector<Hole> holes;
	std::map<int, size_t> moved;
	for (const Line &l : trace) {
		if (l.name != "write" || l.result < 0)
			continue;
		if (l.injected && l.result > 0)
			holes.push_back({l.fd, moved[l.fd],
			                 static_cast<size_t>(l.result)});
		moved[l.fd] += static_cast<size_t>(l.result);
	}
	return holes;
}

} // namespace

std::string strace_cannot(const std::string &faults)
{
	std::map<char, int> of_kind;
	const std::vector<Fault> list = parsed(faults);
	auto again = std::ranges::find_if(
	        list, [&](const Fault &f) { return ++of_kind[f.kind] > 1; });
	if (again != list.end())
		return std::string("two faults of the call '") + again->kind +
		       "': strace takes one injection per call";
	return faults.empty() ? "nothing to inject" : "";
}

Injected injected_by_strace(const std::string &faults, const Traced &run)
{
	std::vector<Fault> left = parsed(faults);
	const std::vector<Fault> list = left;
	std::string calls;
	for (const Fault &f : list)
		calls += std::string(calls.empty() ? "" : ",") +
		         traced_as(f.kind);
	const std::string log = temp_path("strace");
	std::vector<std::string> wrapper = {"strace", "-o", log, "-e",
	                                    "trace=" + calls};
	// The soonest fault not yet placed, in a run with those before it.
	while (!left.empty()) {
		run(wrapper);
		const std::vector<Line> trace = lines_of(take_file(log));
		auto soonest =
		        std::ranges::min_element(left, {}, [&](const Fault &f) {
			        return call_of(f, trace);
		        });
		const size_t at = call_of(*soonest, trace);
		if (at == trace.size()) {
			ADD_FAILURE() << "the traced run made no call '"
			              << soonest->kind << "' number "
			              << soonest->nth << " on " << soonest->fd;
			return {};
		}
		wrapper.insert(wrapper.end(),
		               {"-e", injection(*soonest, trace, at)});
		left.erase(soonest);
	}
	Outcome r = run(wrapper);
	const std::vector<Line> trace = lines_of(take_file(log));
	const auto injected = std::ranges::count_if(
	        trace, [](const Line &l) { return l.injected; });
	const auto placed = std::ranges::count_if(list, [&](const Fault &f) {
		const size_t at = call_of(f, trace);
		return at < trace.size() && shows(trace[at], f);
	});
	EXPECT_TRUE(static_cast<size_t>(injected) == list.size() &&
	            static_cast<size_t>(placed) == list.size())
	        << "strace was asked for " << faults << " and injected "
	        << injected << " faults, " << placed
	        << " of them at the call asked for:\n"
	        << text_of(trace);
	return {r, holes_of(trace)};
}

std::string without_holes(std::string bytes, int fd,
                          const std::vector<Hole> &holes)
{
	// From the last, so that each hole's place still holds.
	for (auto h = holes.rbegin(); h != holes.rend(); ++h)
		if (h->fd == fd && h->at <= bytes.size())
			bytes.erase(h->at, h->len);
	return bytes;
}
