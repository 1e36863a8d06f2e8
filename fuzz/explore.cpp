// The relay explorer: runs the real relay() over the simulated
// descriptors in every case within a bound (at most F faults, tables of
// up to E entries, inputs of up to C chunks), the cases relay_case.hpp
// builds from a stack of choices, and judges each as the fuzzer does.
// The cases are split by their world (the table and the input) over
// worker processes that take the next world as they finish one.  A
// violation prints the smallest counterexample found: fewest faults,
// then the smallest table, the shortest input and the fewest calls, with
// a --replay string and a seed file for the fuzzer.
//
//   vorn_explore [--faults F] [--entries E] [--chunks C] [--jobs J]
//                [--seed-file PATH] [--replay STRING]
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

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using explore::Stack;

struct Options {
	explore::Bounds bounds{};
	long jobs = 0;
	const char *seed_file = "explore-counterexample.fuzz";
	const char *replay = nullptr;
};

// How a counterexample ranks: smaller is shown first.
using Size = std::tuple<int, size_t, size_t, size_t>;

// What a worker found, in memory that the workers share with the parent.
struct Found {
	size_t cases;
	bool failed;
	int faults;
	size_t entries, length, calls;
	char property[32];
	char replay[16384];
	size_t world; // being explored
	bool tracing; // keeping each case in `current` before it runs
	char current[16384];
};

struct Shared {
	std::atomic<size_t> next_world;
	std::atomic<int> best_faults; // only ever lowered
	Found found[256];
	Found hunt; // for the case a worker died in
};

Size size_of(const Found &f)
{
	return {f.faults, f.entries, f.length, f.calls};
}

// A world: the picks that build its table and input, and how much work
// it is likely to be.
struct World {
	size_t weight;
	std::vector<explore::Pick> picks;
};

// Every world within the bounds, the heaviest first so that the last to
// finish are small.
std::vector<World> worlds(const explore::Bounds &b)
{
	std::vector<World> all;
	Stack s{.bounds = b};
	sim::Choices c = explore::choices(s);
	do {
		s.next = 0;
		relay_case::build(c);
		s.picks.resize(s.next);
		all.push_back({(relay_case::table.size() + 1) *
		                       (sim::world.input.size() / 4096 + 1),
		               s.picks});
	} while (explore::advance(s));
	std::stable_sort(all.begin(), all.end(),
	                 [](const World &x, const World &y) {
		                 return x.weight > y.weight;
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

void explore_world(Shared &sh, Found &f, const Options &o, const World &w)
{
	Stack s{.picks = w.picks,
	        .fixed = w.picks.size(),
	        .bounds = o.bounds,
	        .best_faults = &sh.best_faults};
	for (const explore::Pick &p : s.picks)
		s.faults += explore::weight(p, p.value);
	if (s.faults > sh.best_faults)
		return;
	sim::Choices c = explore::choices(s);
	do {
		if (f.tracing)
			snprintf(f.current, sizeof f.current, "%s",
			         explore::replay_string(s).c_str());
		s.next = 0;
		judge::Verdict v = relay_case::check_case(c);
		f.cases++;
		if (v.failed) {
			keep(f, s, v);
			lower_best(sh, s.faults);
		}
	} while (explore::advance(s));
}

void work(Shared &sh, Found &f, const Options &o, const std::vector<World> &all)
{
	// A worker yields to anything else the machine runs, such as tests
	// that wait on the clock beside it.
	errno = 0;
	if (nice(10) == -1 && errno != 0)
		perror("nice");
	while ((f.world = sh.next_world.fetch_add(1)) < all.size())
		explore_world(sh, f, o, all[f.world]);
}

// A worker died (a sanitizer's report, a crash): explores its world again
// in a process that keeps each case before it runs, and prints the one it
// dies in.
[[noreturn]] void hunt(Shared &sh, const Options &o, const World &w)
{
	fflush(stdout);
	sh.hunt.tracing = true;
	pid_t pid = fork();
	if (pid == 0) {
		explore_world(sh, sh.hunt, o, w);
		_exit(0);
	}
	int status = 0;
	if (pid == -1 || waitpid(pid, &status, 0) != pid ||
	    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "a worker died, and its world ran whole again: "
		                "the exploration is incomplete\n");
	else
		fprintf(stderr, "a worker died, in this case: --replay %s\n",
		        sh.hunt.current);
	exit(2);
}

long jobs_available()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		return CPU_COUNT(&set);
	return sysconf(_SC_NPROCESSORS_ONLN);
}

// Runs the workers; returns the one that found the smallest
// counterexample, or -1, with the cases counted in `cases`.
int run_workers(Shared &sh, const Options &o, const std::vector<World> &all,
                size_t *cases)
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
	while ((pid = wait(&status)) > 0)
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			for (long j = 0; j < o.jobs; j++)
				if (pids[j] == pid && died == -1)
					died = j;
	if (died != -1)
		hunt(sh, o, all[sh.found[died].world]);
	int best = -1;
	*cases = 0;
	for (long j = 0; j < o.jobs; j++) {
		*cases += sh.found[j].cases;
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
	s.seed = &seed;
	if (!explore::parse_replay(text, s)) {
		fprintf(stderr, "not a replay string: %s\n", text);
		exit(2);
	}
	sim::Choices c = explore::choices(s);
	judge::Verdict v = relay_case::check_case(c);
	relay_case::print_case(stdout, v);
	if (!v.failed)
		printf("no property broken\n");
	std::reverse(seed.begin(), seed.end());
	FILE *out = fopen(o.seed_file, "wb");
	if (out == nullptr ||
	    fwrite(seed.data(), 1, seed.size(), out) != seed.size() ||
	    fclose(out) != 0) {
		perror(o.seed_file);
		exit(2);
	}
	printf("replay: --replay %s\nthe same case for the fuzzer: %s\n", text,
	       o.seed_file);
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
	        "[--seed-file PATH] [--replay STRING]\n",
	        name);
	exit(2);
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i += 2) {
		const char *a = argv[i];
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
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	if (o.replay != nullptr)
		return replay(o.replay, o) ? 1 : 0;
	auto start = std::chrono::steady_clock::now();
	auto all = worlds(o.bounds);
	void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
	                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("mmap");
		return 2;
	}
	Shared *sh = std::construct_at(static_cast<Shared *>(mem));
	sh->best_faults = o.bounds.faults;
	fflush(stdout);
	size_t cases = 0;
	int best = run_workers(*sh, o, all, &cases);
	std::chrono::duration<double> took =
	        std::chrono::steady_clock::now() - start;
	printf("%zu cases in %zu worlds (", cases, all.size());
	say_bounds(o);
	printf(") in %.1f s on %ld workers: ", took.count(), o.jobs);
	if (best == -1) {
		printf("no property broken\n");
		return 0;
	}
	const Found &f = sh->found[best];
	printf("%s broken\nthe smallest counterexample: %d fault%s, %zu "
	       "entries, %zu input bytes, %zu calls\n",
	       f.property, f.faults, f.faults == 1 ? "" : "s", f.entries,
	       f.length, f.calls);
	replay(f.replay, o);
	return 1;
}
