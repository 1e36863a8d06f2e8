// libFuzzer target for the command line's decision, parse_args().  The
// input, split at NUL bytes, is the argument vector after "vorn"; each
// argument gets an allocation of its own size so that AddressSanitizer
// catches any read past it.  The verdict is checked against an
// independent model of the rules, which is itself checked first against
// the shared table of number texts (testlib/fd_texts.hpp):
//   - options end at the first argument that is not an option, at a lone
//     "-", or after "--"; -h means usage, and an unknown option letter
//     is named as unknown (in optopt); -r takes the rest of its argument
//     or the next one, and a missing one is named as missing;
//   - every number is optional blanks, an optional sign and only digits,
//     within int;
//   - with the options accepted, no operand means no fds, and the first
//     operand that is no number is the bad one; otherwise the table holds
//     the operands in order.
#include "args.hpp"
#include "fd_texts.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

bool model_fd(const std::string &s, int *fd)
{
	size_t i = 0;
	while (i < s.size() && strchr(" \t\n\v\f\r", s[i]) != nullptr)
		i++;
	bool negative = i < s.size() && s[i] == '-';
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		i++;
	if (i == s.size())
		return false;
	long long v = 0;
	for (; i < s.size(); i++) {
		if (s[i] < '0' || s[i] > '9')
			return false;
		v = v * 10 + (s[i] - '0');
		if (v > 1LL + INT_MAX)
			return false;
	}
	v = negative ? -v : v;
	if (v < INT_MIN || v > INT_MAX)
		return false;
	*fd = static_cast<int>(v);
	return true;
}

struct Model {
	args_verdict verdict = ARGS_OK;
	int input = 0;
	std::vector<int> table;
	std::string bad;
	char option = 0; // the letter of an unknown option or missing argument
};

// A letter other than r: -h asks for the usage text, any other is unknown.
void refuse_letter(char letter, Model *m)
{
	const bool help = letter == 'h';
	m->verdict = help ? ARGS_USAGE : ARGS_UNKNOWN_OPTION;
	m->option = help ? '\0' : letter;
}

Model model_options(const std::vector<std::string> &args, size_t *first)
{
	Model m;
	size_t i = 0;
	while (i < args.size()) {
		const std::string &a = args[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a.size() < 2 || a[0] != '-')
			break;
		i++;
		for (size_t j = 1; j < a.size(); j++) {
			if (a[j] != 'r') {
				refuse_letter(a[j], &m);
				return m;
			}
			std::string arg;
			if (j + 1 < a.size())
				arg = a.substr(j + 1);
			else if (i < args.size())
				arg = args[i++];
			else {
				m.verdict = ARGS_NO_ARGUMENT;
				m.option = 'r';
				return m;
			}
			if (!model_fd(arg, &m.input)) {
				m.verdict = ARGS_BAD_FD;
				m.bad = arg;
				return m;
			}
			break;
		}
	}
	*first = i;
	return m;
}

Model model_args(const std::vector<std::string> &args)
{
	size_t first = 0;
	Model m = model_options(args, &first);
	if (m.verdict != ARGS_OK)
		return m;
	if (first == args.size()) {
		m.verdict = ARGS_NO_FDS;
		return m;
	}
	for (size_t i = first; i < args.size(); i++) {
		int fd = 0;
		if (!model_fd(args[i], &fd)) {
			m.verdict = ARGS_BAD_FD;
			m.bad = args[i];
			m.table.clear();
			return m;
		}
		m.table.push_back(fd);
	}
	return m;
}

void check(bool ok)
{
	if (!ok)
		abort();
}

// The model reads every text of the shared table as the table says.
bool model_agrees()
{
	for (const FdText &t : fd_texts) {
		int fd = -99;
		if (model_fd(t.text, &fd) != t.valid ||
		    fd != (t.valid ? t.fd : -99))
			return false;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args;
	std::string cur;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\0') {
			args.push_back(cur);
			cur.clear();
		} else {
			cur += static_cast<char>(data[i]);
		}
	}
	if (size > 0)
		args.push_back(cur);

	std::vector<std::unique_ptr<char[]>> store;
	std::vector<char *> argv;
	store.emplace_back(new char[5]);
	memcpy(store.back().get(), "vorn", 5);
	for (const std::string &a : args) {
		store.emplace_back(new char[a.size() + 1]);
		memcpy(store.back().get(), a.c_str(), a.size() + 1);
	}
	argv.reserve(store.size() + 1);
	std::transform(store.begin(), store.end(), std::back_inserter(argv),
	               [](const auto &s) { return s.get(); });
	argv.push_back(nullptr);
	int argc = static_cast<int>(store.size());

	optind = 0; // the option parser must start afresh for every input
	int input = 0;
	std::vector<int> table(argc, INT_MIN + 1);
	size_t count = 0;
	const char *bad = nullptr;
	args_verdict v =
	        parse_args(argc, argv.data(), &input, table, &count, &bad);
	Model m = model_args(args);

	static const bool agrees = model_agrees();
	check(agrees);
	check(v == m.verdict);
	if (v == ARGS_BAD_FD)
		check(bad != nullptr && bad == m.bad);
	if (v == ARGS_UNKNOWN_OPTION || v == ARGS_NO_ARGUMENT)
		check(static_cast<char>(optopt) == m.option);
	if (v != ARGS_OK)
		return 0;
	check(input == m.input);
	table.resize(count);
	check(table == m.table);
	return 0;
}
