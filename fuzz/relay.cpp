// libFuzzer target for the relay.  The real relay() runs in-process over
// the simulated descriptors of relay_sim.hpp.  The fuzz input gives a
// table of one to six entries (a new pipe, socket, terminal or regular
// file, each maybe non-blocking and maybe of a kind that fstat cannot
// tell; an earlier entry's number again; the input itself; -1; a number
// that is not open, negative ones included), the input stream, and then
// the schedule of what each call returns.  Afterwards the recorded calls
// are judged by what a user could observe, given those results: the
// properties below, each stated once.  A violation names its property,
// prints the case and aborts.
#include "relay.hpp"
#include "relay_sim.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

namespace {

using sim::Call;
using sim::Event;
using sim::Kind;
using sim::world;

enum Property {
	bytes,
	reports,
	result,
	lock_step,
	chunk_writes,
	read_to_end,
	drops,
	finished,
	waits,
	final_closes,
	after_close,
	no_heap,
};

// clang-format off
const char *const statements[] = {
	"bytes: each descriptor got every chunk whole for each listing of it "
	"that was live, the part it took of the chunk a listing was dropped "
	"at, and nothing else",
	"reports: stderr holds one report per dropped listing, in the order of "
	"the drops, naming its cause, then \"read: REASON\" if the input "
	"failed, and nothing else",
	"result: the relay returns -1 exactly when the input failed",
	"lock step: after each read, every live listing gets the chunk in table "
	"order, one listing at a time, before the input is read again",
	"chunk writes: reads ask for 4096 bytes; a write asks for at most 4096, "
	"the first write of a chunk to a listing for all of it and any later "
	"one for exactly the rest",
	"read to the end: the input is read until it ends or fails for good",
	"drops: a listing is dropped only when a write on it failed (not "
	"interrupted, not EAGAIN: those moved nothing and are repeated), took "
	"nothing, or took part of a chunk while it was a regular file or of a "
	"kind fstat could not tell, or when a wait for it failed; it is closed "
	"at once, after its report, unless it is also the input",
	"finished: any other listing that took part of a chunk gets the rest "
	"before the next listing is written",
	"waits: a call repeated after EAGAIN follows a poll for that "
	"descriptor's readiness, with no time-out, that found it ready",
	"final closes: after the last read, every live listing is closed once, "
	"in table order, after any read report, and nothing follows",
	"after close: no call on a descriptor after its close, except through "
	"another live listing of the same number",
	"no heap: the relay allocates nothing",
};
// clang-format on

constexpr size_t chunk_size = 4096;

std::vector<int> table;

[[noreturn]] void violated(Property p, const std::string &what, size_t at,
                           const std::string &want_reports)
{
	fprintf(stderr, "violated: %s\n  %s\ntable:", statements[p],
	        what.c_str());
	for (int fd : table) {
		const sim::Descriptor *d = sim::find(fd);
		fprintf(stderr, " %d", fd);
		if (fd == sim::input_fd)
			fprintf(stderr, "(input)");
		else if (d != nullptr)
			fprintf(stderr, "(%s%s%s)", sim::kind_name(d->kind),
			        d->nonblocking ? ", non-blocking" : "",
			        d->fstat_fails ? ", fstat fails" : "");
	}
	fprintf(stderr, "; input %zu bytes\n", world.input.size());
	for (size_t i = 0; i < world.events.size(); i++) {
		const Event &e = world.events[i];
		fprintf(stderr, "%s %3zu %s(%d", i == at ? "->" : "  ", i,
		        sim::call_name(e.call), e.fd);
		if (e.call == Call::read || e.call == Call::write)
			fprintf(stderr, ", at %zu, %zu", e.offset, e.len);
		if (e.call == Call::poll)
			fprintf(stderr, ", events %#x, timeout %d", e.events,
			        e.timeout);
		fprintf(stderr, ") = %ld %s", e.result,
		        e.result == -1 ? strerror(e.err) : "");
		if (e.call == Call::poll && e.result > 0)
			fprintf(stderr, "revents %#x", e.revents);
		fprintf(stderr, "\n");
	}
	fprintf(stderr, "stderr:\n%s--\nwanted on stderr:\n%s--\n",
	        sim::reports().c_str(), want_reports.c_str());
	abort();
}

bool stops_when_short(int fd)
{
	const sim::Descriptor *d = sim::find(fd);
	return d != nullptr && (d->kind == Kind::file || d->fstat_fails);
}

// The judge reads the recorded calls in order and says what a correct
// relay had to show for them.
struct Judge {
	size_t at = 0;
	std::string said{};              // what stderr must hold
	std::vector<std::string> want{}; // by descriptor, from input_fd
	std::vector<bool> live{};        // by listing
	std::vector<bool> closed{};      // by descriptor
	int input_error = 0;

	[[noreturn]] void fail(Property p, const std::string &what) const
	{
		violated(p, what, at, said);
	}

	[[nodiscard]] const Event *peek() const
	{
		return at < world.events.size() ? &world.events[at] : nullptr;
	}

	[[nodiscard]] bool is_closed(int fd) const
	{
		return fd >= sim::input_fd && sim::find(fd) != nullptr &&
		       closed[fd - sim::input_fd];
	}

	void note_close(const Event &e)
	{
		if (e.result == 0 && sim::find(e.fd) != nullptr)
			closed[e.fd - sim::input_fd] = true;
	}

	static std::string fd_name(int fd)
	{
		return "fd " + std::to_string(fd);
	}

	// A call outside any listing's turn: which property it breaks.
	[[noreturn]] void stray(const Event &e, const std::string &when) const
	{
		if (is_closed(e.fd))
			fail(after_close, std::string(sim::call_name(e.call)) +
			                          " of closed " +
			                          fd_name(e.fd) + " " + when);
		fail(lock_step, std::string(sim::call_name(e.call)) + " of " +
		                        fd_name(e.fd) + " " + when);
	}

	// Reads until a chunk, the end or a failure.  Returns the chunk's
	// length, 0 at the end, -1 after a failure (its errno in
	// input_error).
	long next_read()
	{
		bool awaiting_ready = false;
		for (; peek() != nullptr; at++) {
			const Event &e = *peek();
			if (e.fd != sim::input_fd || is_closed(e.fd) ||
			    (e.call != Call::read && e.call != Call::poll))
				stray(e, "while the input is being read");
			if (e.call == Call::poll) {
				awaiting_ready = awaiting_ready &&
				                 !found_ready(e, POLLIN);
				if (!failed_for_good(e))
					continue;
			} else if (awaiting_ready) {
				fail(waits,
				     "the input read again after EAGAIN "
				     "with no poll for POLLIN, without a "
				     "time-out, that found it ready");
			} else if (e.len != chunk_size) {
				fail(chunk_writes,
				     "a read asks for " +
				             std::to_string(e.len));
			}
			if (e.result >= 0) {
				at++;
				return e.result;
			}
			awaiting_ready = e.err == EAGAIN;
			if (failed_for_good(e) && e.err != EAGAIN) {
				input_error = e.err;
				at++;
				return -1;
			}
		}
		fail(read_to_end, "the relay stopped before the input ended");
	}

	// A poll with no time-out that found `wanted` or trouble.
	static bool found_ready(const Event &e, short wanted)
	{
		return e.result > 0 && e.timeout == -1 &&
		       (e.events & wanted) != 0 && e.revents != 0;
	}

	static bool failed_for_good(const Event &e)
	{
		return e.result == -1 && e.err != EINTR;
	}

	// One listing's calls at one chunk, and what they have shown so far:
	// the bytes it took, and the report that dropping it must make, ""
	// while nothing calls for it.
	struct Turn {
		size_t listing;
		int fd;
		size_t moved = 0;
		bool awaiting_ready = false;
		bool seen_short = false;
		std::string cause{};
		bool closed_once = false;
	};

	void judge_call(Turn &t, const Event &e, const std::string &chunk)
	{
		const size_t n = chunk.size();
		switch (e.call) {
		case Call::write:
			judge_write(t, e, n);
			break;
		case Call::poll:
			if (failed_for_good(e) && t.cause.empty())
				t.cause = std::string("write - closing fd: ") +
				          strerror(e.err);
			t.awaiting_ready =
			        t.awaiting_ready && !found_ready(e, POLLOUT);
			break;
		case Call::close:
			if (t.cause.empty())
				fail(drops, fd_name(t.fd) +
				                    " closed with no cause to "
				                    "drop it");
			if (t.closed_once)
				fail(drops, fd_name(t.fd) + " closed twice");
			if (t.fd == sim::input_fd)
				fail(drops, "the input closed when its listing "
				            "was dropped");
			if (e.reported < said.size() + t.cause.size() + 1)
				fail(drops,
				     fd_name(t.fd) +
				             " closed before its report");
			t.closed_once = true;
			note_close(e);
			break;
		case Call::fstat:
		case Call::read:
			break;
		}
	}

	void judge_write(Turn &t, const Event &e, size_t n) const
	{
		if (!t.cause.empty())
			fail(drops, fd_name(t.fd) + " written on after \"" +
			                    t.cause + "\"");
		if (t.awaiting_ready)
			fail(waits,
			     fd_name(t.fd) +
			             " written again after EAGAIN with no "
			             "poll for POLLOUT, without a "
			             "time-out, that found it ready");
		if (e.len > chunk_size || e.offset != t.moved ||
		    e.len != n - t.moved)
			fail(chunk_writes,
			     fd_name(t.fd) + " written from offset " +
			             std::to_string(e.offset) + " for " +
			             std::to_string(e.len) + " bytes, with " +
			             std::to_string(t.moved) + " of " +
			             std::to_string(n) + " already taken");
		if (e.result == -1) {
			if (e.err == EAGAIN)
				t.awaiting_ready = true;
			else if (e.err != EINTR) // it moved nothing: repeated
				t.cause = std::string("write - closing fd: ") +
				          strerror(e.err);
			return;
		}
		t.moved += static_cast<size_t>(e.result);
		bool first_short = !t.seen_short && t.moved < n;
		t.seen_short = t.seen_short || t.moved < n;
		if (e.result == 0 || (first_short && stops_when_short(t.fd)))
			t.cause = "Could not write all data: wrote " +
			          std::to_string(t.moved) + " of " +
			          std::to_string(n) + " bytes";
	}

	// The end of listing t's turn at a chunk.
	void finish(Turn &t, const std::string &chunk)
	{
		if (sim::find(t.fd) != nullptr)
			want[t.fd - sim::input_fd] += chunk.substr(0, t.moved);
		if (t.cause.empty()) {
			if (t.moved != chunk.size())
				fail(t.awaiting_ready ? waits : finished,
				     fd_name(t.fd) + " left with " +
				             std::to_string(t.moved) + " of " +
				             std::to_string(chunk.size()) +
				             " bytes and no cause to drop it");
			return;
		}
		said += t.cause + "\n";
		live[t.listing] = false;
		if (!t.closed_once && t.fd != sim::input_fd)
			fail(drops, fd_name(t.fd) + " dropped (\"" + t.cause +
			                    "\") but not closed at once");
	}

	// Whether `e` is the listing's own: a write from the chunk's start is
	// the next listing's unless this one has taken nothing yet.
	static bool in_turn(const Turn &t, const Event &e)
	{
		return e.fd == t.fd && e.call != Call::read &&
		       !(e.call == Call::write && e.offset == 0 &&
		         (t.moved > 0 || !t.cause.empty()));
	}

	// The calls of one chunk: a turn per live listing, in table order.
	void send(const std::string &chunk)
	{
		size_t next = 0; // the listing whose turn comes next
		for (;;) {
			while (next < table.size() && !live[next])
				next++;
			const Event *e = peek();
			if (e == nullptr || e->call == Call::read)
				break;
			if (next == table.size())
				stray(*e, "after every live listing had the "
				          "chunk");
			if (e->fd != table[next])
				stray(*e, "when listing " +
				                  std::to_string(next) + " (" +
				                  fd_name(table[next]) +
				                  ") is to get the chunk");
			if (e->call != Call::write || e->offset != 0)
				stray(*e,
				      "before the chunk's first write to it");
			Turn t{next, table[next]};
			do {
				judge_call(t, *e, chunk);
				at++;
			} while ((e = peek()) != nullptr && in_turn(t, *e));
			finish(t, chunk);
			next++;
		}
		for (; next < table.size(); next++)
			if (live[next])
				fail(lock_step,
				     "listing " + std::to_string(next) + " (" +
				             fd_name(table[next]) +
				             ") never got the chunk");
	}

	void closes()
	{
		if (input_error != 0)
			said += std::string("read: ") + strerror(input_error) +
			        "\n";
		for (size_t i = 0; i < table.size(); i++) {
			if (!live[i])
				continue;
			const Event *e = peek();
			if (e == nullptr || e->call != Call::close ||
			    e->fd != table[i])
				fail(final_closes,
				     "live listing " + std::to_string(i) +
				             " (" + fd_name(table[i]) +
				             ") must be closed next");
			if (e->reported < said.size())
				fail(final_closes,
				     "closed before the read failure was "
				     "reported");
			note_close(*e);
			at++;
		}
		if (peek() != nullptr)
			fail(final_closes,
			     std::string(sim::call_name(peek()->call)) +
			             " of " + fd_name(peek()->fd) +
			             " after the final closes");
	}

	// Returns the result the relay must give.
	int run()
	{
		want.resize(world.fds.size());
		closed.resize(world.fds.size());
		live.resize(table.size());
		for (size_t i = 0; i < table.size(); i++)
			live[i] = table[i] != -1;
		size_t read_at = 0;
		long n;
		while ((n = next_read()) > 0) {
			send(world.input.substr(read_at, n));
			read_at += n;
		}
		closes();
		return n == -1 ? -1 : 0;
	}
};

// The table and the world of one case, from the front of the fuzz input.
void build_case(FuzzedDataProvider &fdp)
{
	world = sim::World{};
	world.fds.push_back({Kind::socket}); // the input, read-write
	world.fds[0].nonblocking = fdp.ConsumeBool();
	table.clear();
	size_t entries = fdp.ConsumeIntegralInRange<size_t>(1, 6);
	const int not_open[] = {sim::never_opened, -2, INT_MIN};
	for (size_t i = 0; i < entries; i++) {
		int choice = fdp.ConsumeIntegralInRange(0, 7);
		if (choice <= 3) {
			uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
			table.push_back(sim::input_fd +
			                static_cast<int>(world.fds.size()));
			world.fds.push_back({static_cast<Kind>(choice),
			                     (flags & 1) != 0,
			                     (flags & 6) == 6});
		} else if (choice == 4 && !table.empty()) {
			table.push_back(
			        table[fdp.ConsumeIntegralInRange<size_t>(
			                0, table.size() - 1)]);
		} else if (choice == 5) {
			table.push_back(sim::input_fd);
		} else if (choice == 6) {
			table.push_back(
			        not_open[fdp.ConsumeIntegralInRange(0, 2)]);
		} else {
			table.push_back(-1);
		}
	}
	size_t length = fdp.ConsumeIntegralInRange<size_t>(0, 5 * chunk_size);
	uint8_t seed = fdp.ConsumeIntegral<uint8_t>();
	for (size_t i = 0; i < length; i++)
		world.input += static_cast<char>(i * 7 + i / 251 + seed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider fdp(data, size);
	build_case(fdp);
	std::vector<int> entries = table;

	sim::begin(fdp);
	int got = relay(sim::input_fd, entries);
	sim::end();

	Judge judge;
	int want = judge.run();
	const size_t end = world.events.size();
	if (world.mallocs != 0)
		violated(no_heap,
		         std::to_string(world.mallocs) + " allocations", end,
		         judge.said);
	if (got != want)
		violated(result, "relay returned " + std::to_string(got), end,
		         judge.said);
	if (sim::reports() != judge.said)
		violated(reports, "stderr differs", end, judge.said);
	for (size_t i = 0; i < world.fds.size(); i++)
		if (world.fds[i].got != judge.want[i])
			violated(bytes,
			         "fd " + std::to_string(sim::input_fd + i) +
			                 " got " +
			                 std::to_string(
			                         world.fds[i].got.size()) +
			                 " bytes, want " +
			                 std::to_string(judge.want[i].size()),
			         end, judge.said);
	return 0;
}
