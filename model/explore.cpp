// The relay explorer: runs the real relay() over the simulated
// descriptors in every case within a bound (at most F faults, tables of
// up to E entries, inputs of up to C chunks), the cases relay_case.hpp
// builds from a stack of choices, and judges each as the fuzzer does.
// The cases are split into work items over worker processes that take
// the next item as they finish one: an item is a world (the table and
// the input, its kinds pending), or with --plain the worlds that share
// their first picks, up to the second entry's kind, which the worker
// lists itself, so that no list of the tens of millions of plain worlds
// is held anywhere.  A violation prints the smallest counterexample found:
// fewest faults, then the smallest table, the shortest input and the fewest
// calls, with a --replay string and a seed file for the fuzzer.
//
// With --first, the first counterexample found ends the exploration
// instead.  A worker that stops finishing cases, asleep or spinning, is
// ended, and the case it hung in is printed as a counterexample is.
//
//   vorn_explore [--faults F] [--entries E] [--chunks C] [--jobs J]
//                [--first] [--slow-rounds N] [--seed-file PATH]
//                [--replay STRING]
//
// --slow-rounds N makes a slow descriptor not ready N times in a row (100
// by default).  Every case runs whole, from the relay's start: nothing of
// one case's run stands in for another's, so a verdict holds for a relay
// whatever state of its own it keeps across chunks.
#include "explore.hpp"
#include "relay_case.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include <fstream>
#include <sstream>
#include <string>

#include <csignal>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using explore::Stack;

struct Options {
	explore::Bounds bounds{};
	long jobs = 0;
	bool first = false;
	bool plain = false; // every kind picked at once, as the fuzzer does
	bool behaviours = false; // compare the two ways' behaviours
	// In the build directory, not wherever the explorer is run.
	const char *seed_file = VORN_SEED_FILE;
	const char *replay = nullptr;
};

// How a counterexample ranks: smaller is shown first.
using Size = std::tuple<int, size_t, size_t, size_t>;

// What a worker found, in memory that the workers share with the parent.
struct Found {
	size_t cases;
	size_t worlds;
	bool failed;
	int faults;
	size_t entries, length, calls;
	char property[32];
	char replay[16384];
	size_t item;  // being explored
	bool tracing; // keeping each case in `current` before it runs
	char current[16384];
};

struct Shared {
	std::atomic<size_t> next_item;
	std::atomic<int> best_faults; // only ever lowered
	std::atomic<bool> stop;       // with --first, once one is found
	Found found[256];
	Found hunt; // for the case a worker died in
};

Size size_of(const Found &f)
{
	return {f.faults, f.entries, f.length, f.calls};
}

// A work item as its first picks, and how much work it is likely to be.
struct Item {
	size_t weight;
	size_t order; // its place in the enumeration
	std::vector<explore::Pick> picks;
};

// How many picks, from the first, make the item of the world just built
// from `s`: all of them, with kinds pending (a few hundred thousand
// worlds at most, each of up to a few million cases); with every kind
// picked at once, every pick up to the second entry's kind (the first's,
// in a table of one), whatever those before it are.  The picks past them
// cannot move it, so every world of the item has the same.
size_t item_picks(const Stack &s, bool plain)
{
	if (!plain)
		return s.next;
	return s.entry_at[std::min<size_t>(s.entry_at.size(), 2) - 1] + 1;
}

// Every work item within the bounds, the heaviest first, so that the
// last to finish are small: those with the most faults left to spend
// past their own picks (each fault left multiplies the cases), then the
// longest tables.  Looking for a first counterexample, the lightest come
// first instead: a fault that shows at all mostly shows in a small case,
// found in seconds there and only after the heaviest items otherwise.
// The picks are walked
// depth first, as the worlds are, up to each item's last: the worlds
// past it are the item's, listed by the worker that takes it.
std::vector<Item> items(const Options &o)
{
	const explore::Bounds &b = o.bounds;
	std::vector<Item> all;
	Stack s{.bounds = b};
	sim::Choices c = explore::choices(s);
	do {
		s.next = 0;
		relay_case::build(c, !o.plain);
		const size_t own = item_picks(s, o.plain);
		const auto left = static_cast<size_t>(b.faults - s.faults);
		all.push_back(
		        {left * 16 + relay_case::table.size(),
		         all.size(),
		         {s.picks.begin(),
		          s.picks.begin() + static_cast<std::ptrdiff_t>(own)}});
		// On to the next item: the picks past its own are left at
		// their defaults, which are no fault.
		s.next = own;
	} while (explore::advance(s));
	// Equal weights keep the enumeration's order, so that every run
	// deals the items out alike.  (std::stable_sort would say the same,
	// but libstdc++ 12's calls what clang 22 warns is deprecated.)
	std::sort(all.begin(), all.end(), [&o](const Item &x, const Item &y) {
		if (x.weight == y.weight)
			return x.order < y.order;
		return o.first ? x.weight < y.weight : x.weight > y.weight;
	});
	return all;
}

void lower_best(Shared &sh, int faults)
{
	int best = sh.best_faults.load();
	while (faults < best &&
	       !sh.best_faults.compare_exchange_weak(best, faults)) {
	}
}

void keep(Found &f, const Stack &s, const judge::Verdict &v)
{
	const Size now = {s.faults, relay_case::table.size(),
	                  sim::world.input.size(), sim::world.events.size()};
	if (f.failed && size_of(f) <= now)
		return;
	std::string text = explore::replay_string(s);
	if (text.size() >= sizeof f.replay)
		return; // too long to be the smallest anyway
	f.failed = true;
	std::tie(f.faults, f.entries, f.length, f.calls) = now;
	snprintf(f.property, sizeof f.property, "%s",
	         judge::property_name(v.property));
	snprintf(f.replay, sizeof f.replay, "%s", text.c_str());
}

void explore_world(Shared &sh, Found &f, const Options &o,
                   const std::vector<explore::Pick> &world)
{
	Stack s{.picks = world,
	        .fixed = world.size(),
	        .bounds = o.bounds,
	        .best_faults = &sh.best_faults};
	for (const explore::Pick &p : s.picks)
		s.faults += explore::weight(p, p.value);
	if (s.faults > sh.best_faults)
		return;
	sim::Choices c = explore::choices(s);
	do {
		if (sh.stop)
			return;
		if (f.tracing)
			snprintf(f.current, sizeof f.current, "%s",
			         explore::replay_string(s).c_str());
		s.next = 0;
		judge::Verdict v = relay_case::check_case(c, !o.plain);
		f.cases++;
		if (v.failed) {
			keep(f, s, v);
			lower_best(sh, s.faults);
			sh.stop = o.first;
		}
	} while (explore::advance(s));
}

// Every world of `item`, listed as items() lists them, explored.
void explore_item(Shared &sh, Found &f, const Options &o, const Item &item)
{
	Stack s{.picks = item.picks,
	        .fixed = item.picks.size(),
	        .bounds = o.bounds};
	for (const explore::Pick &p : s.picks)
		s.faults += explore::weight(p, p.value);
	sim::Choices c = explore::choices(s);
	do {
		s.next = 0;
		relay_case::build(c, !o.plain);
		s.picks.resize(s.next);
		f.worlds++;
		explore_world(sh, f, o, s.picks);
	} while (!sh.stop && explore::advance(s));
}

void work(Shared &sh, Found &f, const Options &o, const std::vector<Item> &all)
{
	// A worker yields to anything else the machine runs, such as the
	// tests beside it: it is watched for progress, not timed.
	errno = 0;
	if (nice(10) == -1 && errno != 0)
		perror("nice");
	while ((f.item = sh.next_item.fetch_add(1)) < all.size())
		explore_item(sh, f, o, all[f.item]);
}

// How long a worker may go without finishing a case, asleep or on a CPU,
// before it is taken for hung: a case takes microseconds natively and
// milliseconds under a sanitizer or an emulator, and a worker that is
// starved (runnable but not running, beside other tests on a loaded
// machine) is waited for however long it takes.
constexpr int hang_seconds = 30;

// What the watchdog saw of a worker at its last look.
struct Look {
	size_t cases = 0;
	long long ticks = -1; // its CPU time, in clock ticks
	long long spent = 0;  // ticks since its last finished case
	int asleep = 0;       // seconds asleep since its last finished case
};

// A process's state letter and its CPU time in clock ticks, from
// /proc/PID/stat (the command name before them may hold anything).
bool state_and_ticks(pid_t pid, char *state, long long *ticks)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	if (!std::getline(stat, line))
		return false;
	std::istringstream rest(line.substr(line.rfind(')') + 1));
	long long skip = 0;
	long long utime = 0;
	long long stime = 0;
	rest >> *state;
	for (int field = 4; field <= 13; field++)
		rest >> skip;
	rest >> utime >> stime;
	*ticks = utime + stime;
	return true;
}

// Looks at a worker once a second: whether it has gone `hang_seconds`
// without finishing a case, asleep all along or spending that much CPU
// time.
bool hung(pid_t pid, const Found &f, Look &l)
{
	const size_t cases = f.cases;
	char state = '?';
	long long ticks = 0;
	if (!state_and_ticks(pid, &state, &ticks))
		return false;
	const long long grew = l.ticks < 0 ? 0 : ticks - l.ticks;
	l.ticks = ticks;
	if (cases != l.cases) {
		l = {cases, ticks, 0, 0};
		return false;
	}
	l.spent += grew;
	if (state != 'R' && grew == 0)
		l.asleep++;
	return l.asleep >= hang_seconds ||
	       l.spent >= hang_seconds * sysconf(_SC_CLK_TCK);
}

// Waits for one of `pids` (of which `found` counts the cases) to end,
// as wait() does, ending any that hangs; `*hung_one` is then set.
pid_t wait_watching(const pid_t *pids, const Found *found, long n, Look *looks,
                    int *status, bool *hung_one)
{
	for (int tenths = 1;; tenths++) {
		pid_t pid = waitpid(-1, status, WNOHANG);
		if (pid != 0)
			return pid;
		usleep(100000);
		for (long j = 0; tenths % 10 == 0 && j < n; j++)
			if (pids[j] > 0 && hung(pids[j], found[j], looks[j])) {
				kill(pids[j], SIGKILL);
				*hung_one = true;
			}
	}
}

// A worker died (a sanitizer's report, a crash): explores its item again
// in a process that keeps each case before it runs, and prints the one it
// dies in.
[[noreturn]] void hunt(Shared &sh, const Options &o, const Item &item)
{
	fflush(stdout);
	sh.hunt.tracing = true;
	sh.stop = false;
	pid_t pid = fork();
	if (pid == 0) {
		explore_item(sh, sh.hunt, o, item);
		_exit(0);
	}
	int status = 0;
	bool hung_one = false;
	Look look;
	if (pid == -1 ||
	    wait_watching(&pid, &sh.hunt, 1, &look, &status, &hung_one) !=
	            pid ||
	    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "a worker died, and its item ran whole again: "
		                "the exploration is incomplete\n");
	else
		fprintf(stderr, "a worker %s, in this case: --replay %s\n",
		        hung_one ? "hung" : "died", sh.hunt.current);
	exit(2);
}

long jobs_available()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		return CPU_COUNT(&set);
	return sysconf(_SC_NPROCESSORS_ONLN);
}

// What the workers ran, all told.
struct Counted {
	size_t cases = 0;
	size_t worlds = 0;
};

// Runs the workers; returns the one that found the smallest
// counterexample, or -1, with what they ran in `counted`.
int run_workers(Shared &sh, const Options &o, const std::vector<Item> &all,
                Counted &counted)
{
	pid_t pids[256] = {};
	for (long j = 0; j < o.jobs; j++) {
		pid_t pid = fork();
		if (pid == -1) {
			perror("fork");
			exit(2);
		}
		if (pid == 0) {
			work(sh, sh.found[j], o, all);
			_exit(0);
		}
		pids[j] = pid;
	}
	long died = -1;
	int status = 0;
	pid_t pid;
	bool hung_one = false;
	Look looks[256] = {};
	while ((pid = wait_watching(pids, sh.found, o.jobs, looks, &status,
	                            &hung_one)) > 0)
		for (long j = 0; j < o.jobs; j++) {
			if (pids[j] != pid)
				continue;
			pids[j] = 0;
			if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) &&
			    died == -1)
				died = j;
		}
	if (died != -1)
		hunt(sh, o, all[sh.found[died].item]);
	int best = -1;
	for (long j = 0; j < o.jobs; j++) {
		counted.cases += sh.found[j].cases;
		counted.worlds += sh.found[j].worlds;
		if (sh.found[j].failed &&
		    (best == -1 ||
		     size_of(sh.found[j]) < size_of(sh.found[best])))
			best = static_cast<int>(j);
	}
	return best;
}

// Runs one case from its replay string, prints it, and writes the seed
// that makes the fuzzer run it.  Returns whether it broke a property.
bool replay(const char *text, const Options &o)
{
	Stack s;
	std::vector<uint8_t> seed;
	if (o.plain)
		s.seed = &seed;
	if (!explore::parse_replay(text, s)) {
		fprintf(stderr, "not a replay string: %s\n", text);
		exit(2);
	}
	sim::Choices c = explore::choices(s);
	judge::Verdict v = relay_case::check_case(c, !o.plain);
	relay_case::print_case(stdout, v);
	if (!v.failed)
		printf("no property broken\n");
	printf("replay: %s--replay %s\n", o.plain ? "--plain " : "", text);
	if (!o.plain && !explore::plain_seed(s, seed)) {
		printf("no case for the fuzzer: made with every kind picked at "
		       "once, it runs otherwise\n");
		return v.failed;
	}
	std::reverse(seed.begin(), seed.end());
	FILE *out = fopen(o.seed_file, "wb");
	if (out == nullptr ||
	    fwrite(seed.data(), 1, seed.size(), out) != seed.size() ||
	    fclose(out) != 0) {
		perror(o.seed_file);
		exit(2);
	}
	printf("the same case for the fuzzer: %s\n", o.seed_file);
	return v.failed;
}

// The number that an option (arg[0]) takes (arg[1]).
long number(char *const *arg, long low, long high)
{
	const char *option = arg[0];
	char *end = nullptr;
	errno = 0;
	long v = strtol(arg[1], &end, 10);
	if (errno != 0 || end == arg[1] || *end != '\0' || v < low ||
	    v > high) {
		fprintf(stderr, "%s takes a number from %ld to %ld\n", option,
		        low, high);
		exit(2);
	}
	return v;
}

[[noreturn]] void usage(const char *name)
{
	fprintf(stderr,
	        "usage: %s [--faults F] [--entries E] [--chunks C] [--jobs J] "
	        "[--first] [--slow-rounds N] [--seed-file PATH] "
	        "[--replay STRING]\n",
	        name);
	exit(2);
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i += 2) {
		const char *a = argv[i];
		bool *flag = strcmp(a, "--first") == 0        ? &o.first
		             : strcmp(a, "--plain") == 0      ? &o.plain
		             : strcmp(a, "--behaviours") == 0 ? &o.behaviours
		                                              : nullptr;
		if (flag != nullptr) {
			*flag = true;
			i--;
			continue;
		}
		if (i + 1 == argc)
			usage(argv[0]);
		if (strcmp(a, "--faults") == 0)
			o.bounds.faults =
			        static_cast<int>(number(&argv[i], 0, 8));
		else if (strcmp(a, "--entries") == 0)
			o.bounds.entries = number(&argv[i], 1, 6);
		else if (strcmp(a, "--chunks") == 0)
			o.bounds.chunks = number(&argv[i], 0, 3);
		else if (strcmp(a, "--jobs") == 0)
			o.jobs = number(&argv[i], 1, 256);
		else if (strcmp(a, "--slow-rounds") == 0)
			sim::world.slow_rounds = number(&argv[i], 1, 10000000);
		else if (strcmp(a, "--seed-file") == 0)
			o.seed_file = argv[i + 1];
		else if (strcmp(a, "--replay") == 0)
			o.replay = argv[i + 1];
		else
			usage(argv[0]);
	}
	if (o.jobs == 0)
		o.jobs = std::min(jobs_available(), 256L);
	return o;
}

void say_bounds(const Options &o)
{
	printf("at most %d fault%s, tables of up to %zu entries, inputs of up "
	       "to %zu chunks",
	       o.bounds.faults, o.bounds.faults == 1 ? "" : "s",
	       o.bounds.entries, o.bounds.chunks);
	if (sim::world.slow_rounds != sim::default_slow_rounds)
		printf(", slow for %zu rounds", sim::world.slow_rounds);
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	if (o.replay != nullptr)
		return replay(o.replay, o) ? 1 : 0;
	if (o.behaviours)
		return explore::compare_behaviours(o.bounds);
	auto start = std::chrono::steady_clock::now();
	auto all = items(o);
	void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
	                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("mmap");
		return 2;
	}
	Shared *sh = std::construct_at(static_cast<Shared *>(mem));
	sh->best_faults = o.bounds.faults;
	fflush(stdout);
	Counted counted;
	int best = run_workers(*sh, o, all, counted);
	std::chrono::duration<double> took =
	        std::chrono::steady_clock::now() - start;
	printf("%zu cases in %zu worlds (", counted.cases, counted.worlds);
	say_bounds(o);
	printf(") in %.1f s on %ld workers", took.count(), o.jobs);
	printf(": ");
	if (best == -1) {
		printf("no property broken\n");
		return 0;
	}
	const Found &f = sh->found[best];
	printf("%s broken\n%s counterexample: %d fault%s, %zu "
	       "entries, %zu input bytes, %zu calls\n",
	       f.property, o.first ? "the first" : "the smallest", f.faults,
	       f.faults == 1 ? "" : "s", f.entries, f.length, f.calls);
	replay(f.replay, o);
	return 1;
}
