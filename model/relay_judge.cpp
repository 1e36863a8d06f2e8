#include "relay_judge.hpp"
#include "messages.hpp"
#include "relay_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include <poll.h>

namespace judge {

namespace {

using sim::Call;
using sim::Event;

// clang-format off
// Each property by its name and its statement, in the order of Property.
struct PropertyText {
	const char *name;
	const char *statement;
};

const PropertyText properties[] = {
	{"bytes",
	"bytes: each open file got every chunk whole for each listing of a "
	"number of it that was live, the part it took of the chunk a listing "
	"was dropped at, and nothing else"},
	{"reports",
	"reports: stderr holds one report per dropped listing, in the order of "
	"the drops, naming its cause, then \"read: REASON\" if the input "
	"failed, with \"close: REASON\" after each close that failed but for "
	"EBADF, and nothing else, whether through the stream or written to "
	"fd 2; once fd 2 is closed, as a dropped listing of it is, nothing "
	"more is heard"},
	{"result",
	"result: the relay returns -1 exactly when the input failed"},
	{"lock step",
	"lock step: after each read, every live listing gets the chunk in table "
	"order, one listing at a time, before the input is read again"},
	{"chunk writes",
	"chunk writes: reads ask for 4096 bytes; a write asks for at most 4096, "
	"the first write of a chunk to a listing for all of it and any later "
	"one for exactly the rest"},
	{"read to the end",
	"read to the end: the input is read until it ends or fails for good"},
	{"drops",
	"drops: a listing is dropped only when a write on it failed (not "
	"interrupted, not EAGAIN: those moved nothing and are repeated), took "
	"nothing, or took part of a chunk while it was a regular file or of a "
	"kind fstat could not tell, or when a wait for it failed; it is closed "
	"once, at once, after its report, unless it is also the input"},
	{"finished",
	"finished: any other listing that took part of a chunk gets the rest "
	"before the next listing is written"},
	{"waits",
	"waits: a call repeated after EAGAIN follows a poll for that "
	"descriptor that found it ready, was interrupted or timed out; the "
	"input's wait has no time-out, as only its data or its end can end "
	"it; an output's write is tried again at least once a second: the "
	"polls since its last write time out after 1 to 1000 ms in all; no "
	"wait lasts for ever where a write would fail"},
	{"asks",
	"asks: a wait asks for what it waits for, POLLIN or POLLRDNORM for the "
	"input and POLLOUT or POLLWRNORM for an output, which Linux answers "
	"alike (POLLERR and POLLHUP come whatever is asked)"},
	{"costs",
	"costs: a chunk costs one read and one write per live listing, and "
	"more only for what a call answered: a repeat after EINTR, EAGAIN or "
	"a short write, a wait only after EAGAIN or a wait that timed out, "
	"one fstat right after EAGAIN or a short write, fcntl asking for "
	"flags right after EAGAIN or a short write; fstat and fcntl of "
	"anything before the first read are free"},
	{"final closes",
	"final closes: after the last read, every live listing is closed once, "
	"in table order, after any read report, and nothing follows; a close "
	"that can only fail with EBADF (of a negative number, or of one "
	"closed already) may be left out, here and at a drop"},
	{"after close",
	"after close: no call on a number after its close, except through "
	"another live listing of the same number, or the close tried once "
	"more after EINTR (which can only answer EBADF: Linux has released "
	"the number, and the relay opens nothing that could take it)"},
	{"terminates",
	"terminates: the relay ends within a bound of calls set by the input's "
	"length, the table and the faults it met"},
	{"no heap",
	"no heap: the relay allocates nothing"},
	{"scope",
	"scope: the relay names no path, changes no descriptor's flags and "
	"sets no signal mask of its own, which would let through a signal "
	"its parent blocked"},
};
static_assert(std::size(properties) == scope + 1,
              "one text per property, in the order of Property");

// clang-format on

std::string fd_name(int fd)
{
	return "fd " + std::to_string(fd);
}

// The open file of number `fd`, or sim::no_file.
size_t file_of(const Seen &seen, int fd)
{
	if (fd < 0 || static_cast<size_t>(fd) >= seen.file_of.size())
		return sim::no_file;
	return seen.file_of[static_cast<size_t>(fd)];
}

bool stops_when_short(const Seen &seen, int fd)
{
	const size_t file = file_of(seen, fd);
	return file != sim::no_file && seen.stops_when_short[file];
}

bool failed_for_good(const Event &e)
{
	return e.result == -1 && e.err != EINTR;
}

// Where a descriptor stands between EAGAIN and the call's repeat.
enum class Wait { none, needed, interrupted, timed_out };

// How long an output may be left between two writes to it, in polls'
// time-outs: the contract's "tried again at least once a second".
constexpr int recheck_ms = 1000;

// What a wait for `wanted` may ask for: Linux answers POLLRDNORM with
// POLLIN, and POLLWRNORM with POLLOUT, for every kind of descriptor.
short alike(short wanted)
{
	return static_cast<short>(wanted == POLLIN ? POLLIN | POLLRDNORM
	                                           : POLLOUT | POLLWRNORM);
}

// One listing's calls at one chunk, and what they have shown so far: the
// bytes it took, and the report that dropping it must make, "" while
// nothing calls for it.
struct Turn {
	size_t listing;
	int fd;
	bool heard; // whether stderr was open as its turn began
	size_t moved = 0;
	Wait wait = Wait::none;
	int waited_ms = 0; // the time-outs of its polls since its last write
	bool seen_short = false;
	bool may_fstat = false;
	std::string cause{}; // the report of its drop, a whole line
	bool closed_once = false;
	bool close_interrupted = false; // its close answered EINTR
	std::string close_report{}; // after the cause's, if its close failed
};

// A report without its newline, to be quoted in a verdict.
std::string line_of(const std::string &report)
{
	return report.substr(0, report.find('\n'));
}

// What a failed close must report, "" for one that did not fail, or
// failed with EBADF: a number that named nothing, or was closed already.
std::string close_report(const Event &e)
{
	if (e.result != -1 || e.err == EBADF)
		return "";
	return said(message::close_failed, {strerror(e.err)});
}

// The judge reads the recorded calls in order and says what a correct
// relay had to show for them.  Each step returns false once a property
// is broken, with the first broken one in `verdict`.
struct Judge {
	const Seen &seen;
	std::span<const int> table;
	size_t at = 0;
	std::string said{};             // what stderr must hold
	std::vector<sim::Bytes> want{}; // by open file
	std::vector<bool> live{};       // by listing
	std::vector<bool> closed{};     // by number
	std::vector<int> close_tried{}; // every number closed, whatever came
	bool stderr_closed = false;
	size_t first_read = 0; // the first read's call
	int input_error = 0;
	Verdict verdict{};

	bool fail(Property p, std::string what)
	{
		if (!verdict.failed)
			verdict = {true, p, std::move(what), at, said};
		return false;
	}

	// The next call that is not free: an fstat, or an fcntl asking for
	// flags, before the first read, of a number not closed.
	const Event *peek()
	{
		for (; at < seen.calls.size(); at++) {
			const Event &e = seen.calls[at];
			bool asks = (e.call == Call::fcntl ||
			             e.call == Call::fstat) &&
			            at < first_read;
			if (!asks || is_closed(e.fd))
				return &e;
		}
		return nullptr;
	}

	[[nodiscard]] bool is_closed(int fd) const
	{
		return fd >= 0 && static_cast<size_t>(fd) < closed.size() &&
		       closed[static_cast<size_t>(fd)];
	}

	// Linux releases the number whatever close answers, but EBADF.
	void note_close(const Event &e)
	{
		close_tried.push_back(e.fd);
		if (e.fd < 0 || static_cast<size_t>(e.fd) >= closed.size() ||
		    e.err == EBADF)
			return;
		closed[static_cast<size_t>(e.fd)] = true;
		stderr_closed = stderr_closed || e.fd == 2;
	}

	// What stderr holds once `text` is reported now.
	void say(const std::string &text)
	{
		if (!stderr_closed)
			said += text;
	}

	// A close that can only fail with EBADF: of a number that can name
	// nothing, or of one closed already (whatever that close answered:
	// the relay opens nothing that could take the number again).
	[[nodiscard]] bool close_is_moot(int fd) const
	{
		return fd < 0 ||
		       std::find(close_tried.begin(), close_tried.end(), fd) !=
		               close_tried.end();
	}

	// A call outside any listing's turn: which property it breaks.
	bool stray(const Event &e, const std::string &when)
	{
		std::string call = sim::call_name(e.call);
		if (e.call == Call::other)
			return fail(scope,
			            "a call out of scope (a path, a change "
			            "to flags, a signal mask) on " +
			                    fd_name(e.fd) + " " + when);
		if (is_closed(e.fd))
			return fail(after_close, call + " of closed " +
			                                 fd_name(e.fd) + " " +
			                                 when);
		return fail(lock_step,
		            call + " of " + fd_name(e.fd) + " " + when);
	}

	// A poll in a wait for `wanted`, of the input when `waited_ms` is
	// null: asked for what it waits for, while a wait was due, with no
	// time-out for the input and, for an output, time-outs of at most a
	// second since its last write.  Returns false if it breaks a
	// property; else updates `wait` by what it answered.
	bool judge_poll(const Event &e, short wanted, Wait &wait,
	                int *waited_ms)
	{
		const char *name = wanted == POLLIN ? "POLLIN" : "POLLOUT";
		if (wait == Wait::none)
			return fail(costs,
			            "poll of " + fd_name(e.fd) +
			                    " with no EAGAIN to wait for");
		const auto asked = static_cast<short>(
		        e.events & ~(POLLERR | POLLHUP | POLLNVAL));
		if (asked == 0 || (asked & ~alike(wanted)) != 0)
			return fail(asks, "poll of " + fd_name(e.fd) +
			                          " asks for " +
			                          sim::event_names(e.events) +
			                          ", waiting for " + name);
		if (waited_ms == nullptr
		            ? e.timeout != -1
		            : e.timeout < 1 ||
		                      *waited_ms + e.timeout > recheck_ms)
			return fail(
			        waits,
			        "poll of " + fd_name(e.fd) +
			                " with a time-out of " +
			                std::to_string(e.timeout) +
			                (waited_ms == nullptr
			                         ? ""
			                         : " ms, " +
			                                   std::to_string(
			                                           *waited_ms) +
			                                   " ms after its "
			                                   "last write"));
		if (e.result == -1 && e.err == EINTR) {
			wait = Wait::interrupted;
		} else if (e.result == 0) {
			wait = Wait::timed_out;
			if (waited_ms != nullptr)
				*waited_ms += e.timeout;
		} else if (e.result > 0 && e.revents != 0) {
			wait = Wait::none;
		}
		return true;
	}

	// A read or write repeated after EAGAIN: only once a wait ended.
	bool judge_repeat(const Event &e, Wait &wait, const char *wanted)
	{
		if (wait == Wait::needed)
			return fail(waits,
			            fd_name(e.fd) + " " +
			                    sim::call_name(e.call) +
			                    " again after EAGAIN with no "
			                    "poll for " +
			                    wanted +
			                    " that found it ready or timed "
			                    "out");
		wait = e.result == -1 && e.err == EAGAIN ? Wait::needed
		                                         : Wait::none;
		return true;
	}

	static constexpr long reading_on = -3;

	// One call while the input is read: what next_read() returns after
	// it, or reading_on.
	long read_call(const Event &e, Wait &wait)
	{
		if (e.fd != seen.input_fd || is_closed(e.fd) ||
		    (e.call != Call::read && e.call != Call::poll &&
		     e.call != Call::fcntl && e.call != Call::fstat)) {
			stray(e, "while the input is being read");
			return -2;
		}
		// Asking what the input is leaves the wait as it was.
		if (e.call == Call::fcntl || e.call == Call::fstat) {
			if (wait == Wait::needed)
				return reading_on;
			fail(costs, std::string(sim::call_name(e.call)) +
			                    " of the input with no EAGAIN "
			                    "before it");
			return -2;
		}
		if (e.call == Call::poll) {
			if (!judge_poll(e, POLLIN, wait, nullptr))
				return -2;
			if (!failed_for_good(e))
				return reading_on;
		} else if (e.len != sim::chunk_size) {
			fail(chunk_writes,
			     "a read asks for " + std::to_string(e.len));
			return -2;
		} else if (!judge_repeat(e, wait, "POLLIN")) {
			return -2;
		}
		if (e.result >= 0)
			return e.result;
		if (failed_for_good(e) && e.err != EAGAIN) {
			input_error = e.err;
			return -1;
		}
		return reading_on;
	}

	// Reads until a chunk, the end or a failure.  Returns the chunk's
	// length, 0 at the end, -1 after a failure (its errno in
	// input_error), -2 once a property is broken.
	long next_read()
	{
		Wait wait = Wait::none;
		for (; peek() != nullptr; at++) {
			long r = read_call(*peek(), wait);
			if (r == reading_on)
				continue;
			if (r != -2)
				at++;
			return r;
		}
		fail(read_to_end, "the relay stopped before the input ended");
		return -2;
	}

	bool judge_call(Turn &t, const Event &e, size_t n)
	{
		// Linux has released the number, EINTR or not, so the
		// close's repeat can only answer EBADF, and harms nothing.
		if (t.closed_once && e.call == Call::close &&
		    t.close_interrupted && e.err == EBADF) {
			t.close_interrupted = false;
			return true;
		}
		if (t.closed_once)
			return fail(after_close,
			            std::string(sim::call_name(e.call)) +
			                    " of " + fd_name(t.fd) +
			                    " after its close");
		// Asking for flags leaves what came before it as it was.
		if (e.call == Call::fcntl) {
			if (t.wait != Wait::needed && !t.may_fstat)
				return fail(costs,
				            "fcntl of " + fd_name(t.fd) +
				                    " not right after EAGAIN "
				                    "or a short write");
			return true;
		}
		bool may_fstat = t.may_fstat;
		t.may_fstat = false;
		switch (e.call) {
		case Call::write:
			return judge_write(t, e, n);
		case Call::poll:
			if (!judge_poll(e, POLLOUT, t.wait, &t.waited_ms))
				return false;
			if (failed_for_good(e) && t.cause.empty())
				t.cause = ::said(message::write_failed,
				                 {strerror(e.err)});
			return true;
		case Call::close:
			return judge_close(t, e);
		case Call::fstat:
			if (!may_fstat)
				return fail(costs, "fstat of " + fd_name(t.fd) +
				                           " not right after "
				                           "EAGAIN or a short "
				                           "write to it");
			return true;
		case Call::other:
			return stray(e, "in its turn");
		case Call::read:
		case Call::fcntl:
			break;
		}
		return true;
	}

	bool judge_close(Turn &t, const Event &e)
	{
		if (t.cause.empty())
			return fail(drops, fd_name(t.fd) +
			                           " closed with no cause to "
			                           "drop it");
		if (t.fd == seen.input_fd)
			return fail(drops, "the input closed when its listing "
			                   "was dropped");
		if (e.reported < said.size() + (t.heard ? t.cause.size() : 0))
			return fail(drops, fd_name(t.fd) +
			                           " closed before its report");
		t.closed_once = true;
		t.close_interrupted = e.result == -1 && e.err == EINTR;
		t.close_report = close_report(e);
		note_close(e);
		return true;
	}

	bool judge_write(Turn &t, const Event &e, size_t n)
	{
		if (!t.cause.empty())
			return fail(drops, fd_name(t.fd) +
			                           " written on after \"" +
			                           line_of(t.cause) + "\"");
		if (!judge_repeat(e, t.wait, "POLLOUT"))
			return false;
		t.waited_ms = 0;
		if (e.len > sim::chunk_size || e.offset != t.moved ||
		    e.len != n - t.moved)
			return fail(chunk_writes,
			            fd_name(t.fd) + " written from offset " +
			                    std::to_string(e.offset) + " for " +
			                    std::to_string(e.len) +
			                    " bytes, with " +
			                    std::to_string(t.moved) + " of " +
			                    std::to_string(n) +
			                    " already taken");
		if (e.result == -1) {
			t.may_fstat = e.err == EAGAIN;
			if (e.err != EAGAIN &&
			    e.err != EINTR) // those moved nothing
				t.cause = ::said(message::write_failed,
				                 {strerror(e.err)});
			return true;
		}
		t.moved += static_cast<size_t>(e.result);
		bool first_short = !t.seen_short && t.moved < n;
		t.seen_short = t.seen_short || t.moved < n;
		t.may_fstat = e.result > 0 && t.moved < n;
		if (e.result == 0 ||
		    (first_short && stops_when_short(seen, t.fd)))
			t.cause = ::said(
			        message::short_write,
			        {std::to_string(t.moved), std::to_string(n)});
		return true;
	}

	// The end of listing t's turn at `chunk`, a piece of the input.
	bool finish(Turn &t, sim::Piece chunk)
	{
		const size_t n = chunk.len;
		const size_t file = file_of(seen, t.fd);
		if (file != sim::no_file)
			want[file].append(chunk.offset, t.moved);
		if (t.cause.empty()) {
			if (t.moved != n)
				return fail(
				        t.wait == Wait::needed ? waits
				                               : finished,
				        fd_name(t.fd) + " left with " +
				                std::to_string(t.moved) +
				                " of " + std::to_string(n) +
				                " bytes and no cause to drop "
				                "it");
			return true;
		}
		if (t.heard)
			said += t.cause;
		say(t.close_report);
		live[t.listing] = false;
		if (!t.closed_once && t.fd != seen.input_fd &&
		    !close_is_moot(t.fd))
			return fail(drops,
			            fd_name(t.fd) + " dropped (\"" +
			                    line_of(t.cause) +
			                    "\") but not closed at once");
		return true;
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
	bool send(sim::Piece chunk)
	{
		size_t next = 0; // the listing whose turn comes next
		for (;; next++) {
			while (next < table.size() && !live[next])
				next++;
			const Event *e = peek();
			if (e == nullptr || e->call == Call::read)
				break;
			if (next == table.size())
				return stray(*e, "after every live listing had "
				                 "the chunk");
			if (e->fd != table[next])
				return stray(
				        *e,
				        "when listing " + std::to_string(next) +
				                " (" + fd_name(table[next]) +
				                ") is to get the chunk");
			if (e->call != Call::write || e->offset != 0)
				return stray(*e,
				             "before the chunk's first write "
				             "to it");
			Turn t{next, table[next], !stderr_closed};
			do {
				if (!judge_call(t, *e, chunk.len))
					return false;
				at++;
			} while ((e = peek()) != nullptr && in_turn(t, *e));
			if (!finish(t, chunk))
				return false;
		}
		for (; next < table.size(); next++)
			if (live[next])
				return fail(lock_step,
				            "listing " + std::to_string(next) +
				                    " (" +
				                    fd_name(table[next]) +
				                    ") never got the chunk");
		return true;
	}

	bool closes()
	{
		if (input_error != 0)
			say(::said(message::read_failed,
			           {strerror(input_error)}));
		for (size_t i = 0; i < table.size(); i++) {
			if (!live[i])
				continue;
			const Event *e = peek();
			bool is_its_close = e != nullptr &&
			                    e->call == Call::close &&
			                    e->fd == table[i];
			if (!is_its_close && close_is_moot(table[i]))
				continue;
			if (!is_its_close)
				return fail(final_closes,
				            "live listing " +
				                    std::to_string(i) + " (" +
				                    fd_name(table[i]) +
				                    ") must be closed next");
			if (e->reported < said.size())
				return fail(
				        final_closes,
				        "closed before the read failure was "
				        "reported");
			note_close(*e);
			say(close_report(*e));
			at++;
			// Its repeat after EINTR, which can only answer EBADF.
			const Event *again = peek();
			if (e->result == -1 && e->err == EINTR &&
			    again != nullptr && again->call == Call::close &&
			    again->fd == e->fd && again->err == EBADF)
				at++;
		}
		if (const Event *e = peek()) {
			if (is_closed(e->fd))
				return stray(*e, "after the final closes");
			return fail(final_closes,
			            std::string(sim::call_name(e->call)) +
			                    " of " + fd_name(e->fd) +
			                    " after the final closes");
		}
		return true;
	}

	// Returns the result the relay must give, or -2 once a property is
	// broken.
	int run()
	{
		want.resize(seen.got.size());
		closed.resize(seen.file_of.size());
		first_read = seen.calls.size();
		for (size_t i = 0; i < seen.calls.size(); i++)
			if (seen.calls[i].call == Call::read) {
				first_read = i;
				break;
			}
		live.resize(table.size());
		for (size_t i = 0; i < table.size(); i++)
			live[i] = table[i] != -1;
		size_t read_at = 0;
		long n;
		while ((n = next_read()) > 0) {
			if (!send({read_at, static_cast<size_t>(n)}))
				return -2;
			read_at += n;
		}
		if (n == -2 || !closes())
			return -2;
		return n == -1 ? -1 : 0;
	}
};

} // namespace

const char *statement(Property p)
{
	return properties[p].statement;
}

const char *property_name(Property p)
{
	return properties[p].name;
}

Verdict judge_run(const Seen &seen, std::span<const int> table, int result)
{
	Judge j{seen, table};
	const int want = j.run();
	j.at = seen.calls.size();
	if (want == -2)
		return j.verdict;
	if (seen.mallocs != 0)
		j.fail(no_heap, std::to_string(seen.mallocs) + " allocations");
	else if (result != want)
		j.fail(judge::result,
		       "relay returned " + std::to_string(result));
	else if (seen.reports != j.said)
		j.fail(reports, "stderr differs");
	for (size_t i = 0; i < seen.got.size() && !j.verdict.failed; i++) {
		const sim::Bytes &got = *seen.got[i];
		size_t at = sim::first_difference(got, j.want[i], seen.input);
		if (at != SIZE_MAX)
			j.fail(bytes, "open file " + std::to_string(i) +
			                      " got " +
			                      std::to_string(got.size) +
			                      " bytes, want " +
			                      std::to_string(j.want[i].size) +
			                      ", first difference at " +
			                      std::to_string(at));
	}
	return j.verdict;
}

} // namespace judge
