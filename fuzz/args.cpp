// libFuzzer target for the command line.  The input, split at NUL bytes,
// is the argument vector after "vorn"; each argument gets an allocation of
// its own size so that AddressSanitizer catches any read past it.  The
// verdict is checked against an independent model of the rules:
//   - options end at the first argument that is not an option, at a lone
//     "-", or after "--"; -h or an unknown option means usage; -r takes
//     the rest of its argument or the next one, and a missing one means
//     usage;
//   - every number is optional blanks, an optional sign and only digits,
//     within int;
//   - the command line is accepted exactly when the options are and there
//     is at least one operand, all numbers; the table holds them in order.
#include "args.hpp"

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
	size_t first = 0; // index into args (after argv[0])
	std::string bad;
};

Model model_options(const std::vector<std::string> &args)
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
				m.verdict = ARGS_USAGE;
				return m;
			}
			std::string arg;
			if (j + 1 < a.size())
				arg = a.substr(j + 1);
			else if (i < args.size())
				arg = args[i++];
			else {
				m.verdict = ARGS_USAGE;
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
	m.first = i;
	return m;
}

void check(bool ok)
{
	if (!ok)
		abort();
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

	opterr = 0; // the option parser's diagnostics are not under test
	optind = 0; // and it must start afresh for every input
	int input = 0;
	int first = -1;
	const char *bad = nullptr;
	args_verdict v = parse_options(argc, argv.data(), &input, &first, &bad);
	Model m = model_options(args);

	check(v == m.verdict);
	if (v == ARGS_BAD_FD)
		check(bad != nullptr && bad == m.bad);
	if (v != ARGS_OK)
		return 0;
	check(input == m.input);
	check(first >= 1 && first <= argc &&
	      static_cast<size_t>(first) == m.first + 1);

	size_t count = argc - first;
	std::vector<int> table(count, INT_MIN + 1);
	int at = parse_fds({argv.data() + first, count}, table);
	size_t model_bad = count;
	for (size_t i = 0; i < count; i++) {
		int fd;
		if (!model_fd(args[m.first + i], &fd)) {
			model_bad = i;
			break;
		}
		check(table[i] == fd);
	}
	check(at == (model_bad == count ? -1 : static_cast<int>(model_bad)));
	// Accepted exactly when there is an operand and every number is valid.
	bool accepted = count > 0 && at == -1;
	check(accepted == (count > 0 && model_bad == count));
	return 0;
}
