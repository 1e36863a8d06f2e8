// The judge's properties, and the run as a whole: the calls in their
// order, the closes at the end, and the verdict on the bytes, the
// reports, the result and the heap.
#include "relay_judge_parts.hpp"

#include <algorithm>
#include <iterator>

namespace judge {

namespace {

// clang-format off
// Each property by its name and its statement, in the order of Property.
struct PropertyText {
	const char *name;
	// Each statement opens with the property's own name and a colon, so what statement() returns
	// identifies the property by itself.
	const char *statement;
};

// Indexed directly by a Property's value in statement() and property_name(), so a new property
// needs its entry at the same position here as in the enum.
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
	"more is heard.  Each line written to fd 2 reaches it whole, once and "
	"in order: its first write asks for all of it (it fits PIPE_BUF), a "
	"later one for exactly the rest, after EINTR, EAGAIN and its wait, or "
	"a short write; a line that fd 2 refuses for good (a write failing "
	"otherwise, or taking nothing, or its wait failing) is given up, "
	"leaving what reached it, and nothing else changes"},
	{"result",
	"result: the relay returns -1 exactly when the input failed"},
	{"lock step",
	"lock step: after each read, every live listing gets the chunk in table "
	"order, one listing at a time, before the input is read again; a "
	"listing whose number can name nothing (negative, or closed by the "
	"relay already) may be dropped for EBADF with no call"},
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
	"once, at once, unless it is also the input, and stderr only after its "
	"report"},
	{"finished",
	"finished: any other listing that took part of a chunk gets the rest "
	"before the next listing is written"},
	{"waits",
	"waits: a call repeated after EAGAIN follows a poll for that "
	"descriptor that found it ready, was interrupted or timed out, but "
	"for up to two repeats at once; the "
	"input's wait has no time-out, as only its data or its end can end "
	"it; an output's write is tried again at least once a second: the "
	"polls since its last write time out after 1 to 1000 ms in all; no "
	"wait lasts for ever where a write would fail"},
	{"asks",
	"asks: a wait asks for what it waits for, POLLIN or POLLRDNORM for the "
	"input and POLLOUT or POLLWRNORM for an output, which Linux answers "
	"alike, maybe with POLLWRBAND beside them (POLLERR and POLLHUP come "
	"whatever is asked)"},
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
// Relies on scope being the last enumerator: 16 texts against scope's value 15. It compares only
// the count, so two entries swapped would still compile and each property would be given the
// other's text.
static_assert(std::size(properties) == scope + 1,
              "one text per property, in the order of Property");

// clang-format on

} // namespace

// A call outside any listing's turn: which property it breaks.
bool Judge::stray(const Event &e, const std::string &when)
{
	std::string call = sim::call_name(e.call);
	// Tested before the closed number, so an out-of-scope call on a closed descriptor counts
	// against scope and not after_close.
	if (e.call == Call::other)
		return fail(scope, "a call out of scope (a path, a change "
		                   "to flags, a signal mask) on " +
		                           fd_name(e.fd) + " " + when);
	if (is_closed(e.fd))
		return fail(after_close,
		            call + " of closed " + fd_name(e.fd) + " " + when);
	return fail(lock_step, call + " of " + fd_name(e.fd) + " " + when);
}

// Entered once the input has ended or failed, with `at` past the last read. Walks the table in
// step with the recorded calls, each close found moving `at` on by one, and adds to `said` what
// stderr must hold by then.
bool Judge::closes()
{
	// Added before any close is looked at, because the settled[at] test below measures each close
	// against the whole of `said`. After fd 2 has been closed, say() adds nothing and no report is
	// waited for.
	if (input_error != 0)
		say(::said(message::read_failed, {strerror(input_error)}));
	for (size_t i = 0; i < table.size(); i++) {
		if (!live[i])
			continue;
		const Event *e = peek();
		// peek() has already passed over the reports' own writes and polls, so a close report
		// written between two closes does not hide the next close.
		bool is_its_close = e != nullptr && e->call == Call::close &&
		                    e->fd == table[i];
		// With a table of {3, 3}, the first close of 3 makes the second one moot: if it is missing
		// the listing is skipped, and if it was made it is judged below like any other close.
		if (!is_its_close && close_is_moot(table[i]))
			continue;
		if (!is_its_close)
			return fail(final_closes,
			            "live listing " + std::to_string(i) + " (" +
			                    fd_name(table[i]) +
			                    ") must be closed next");
		// settled[at] counts the report bytes that were on stderr, or given up, before this close.
		// As `said` also grows by each failed close's line, that line too must be dealt with
		// before the next close.
		if (settled[at] < said.size())
			return fail(final_closes,
			            "closed before the read failure was "
			            "reported");
		// Must come before say(): when fd 2's own close fails with, say, EIO, this marks stderr
		// closed, and the failure's report is then not expected on it.
		note_close(*e);
		say(close_report(*e));
		at++;
		// Its repeat after EINTR, which can only answer EBADF.
		const Event *again = peek();
		// Only a repeat that answered EBADF is passed over. With a table of {3, 3}, the second
		// listing's close may be taken here as the first one's repeat; that listing's own close is
		// then moot and may be absent.
		if (e->result == -1 && e->err == EINTR && again != nullptr &&
		    again->call == Call::close && again->fd == e->fd &&
		    again->err == EBADF)
			at++;
	}
	if (const Event *e = peek()) {
		// stray() names after_close for a closed number, while a call on any other number breaks
		// final_closes.
		if (is_closed(e->fd))
			return stray(*e, "after the final closes");
		return fail(final_closes, std::string(sim::call_name(e->call)) +
		                                  " of " + fd_name(e->fd) +
		                                  " after the final closes");
	}
	return true;
}

// Returns the result the relay must give, or -2 once a property is
// broken.
int Judge::run()
{
	want.resize(seen.got.size());
	closed.resize(seen.file_of.size());
	// peek() indexes is_report and closes() reads settled, so both must be filled before the first
	// call is judged.
	mark_reports();
	// Stays at the number of calls if the relay never read, which leaves every fstat and flag
	// query of an unclosed number free in peek().
	first_read = seen.calls.size();
	for (size_t i = 0; i < seen.calls.size(); i++)
		if (seen.calls[i].call == Call::read) {
			first_read = i;
			break;
		}
	live.resize(table.size());
	// A listing of -1 is empty from the start: it gets no chunk, no close and no report. Any other
	// negative number is live and may be dropped for EBADF at the first chunk.
	for (size_t i = 0; i < table.size(); i++)
		live[i] = table[i] != -1;
	size_t read_at = 0;
	long n;
	while ((n = next_read()) > 0) {
		if (!send({read_at, static_cast<size_t>(n)}))
			return -2;
		// Keeps each piece's offset in the input: chunks of 4096 and then 100 bytes are the pieces
		// {0, 4096} and {4096, 100}.
		read_at += n;
	}
	// closes() has to run before judge_reports(), which splits the finished `said` into lines and
	// goes through the calls again from 0. Stopping at the first false keeps the first broken
	// property in the verdict.
	if (n == -2 || !closes() || !judge_reports())
		return -2;
	// Only the input decides the result: dropped listings and failed closes leave it at 0.
	return n == -1 ? -1 : 0;
}

const char *statement(Property p)
{
	return properties[p].statement;
}

const char *property_name(Property p)
{
	return properties[p].name;
}

namespace {

// A relay that did not return was stopped at its last call: asleep in a
// poll with no time-out that nothing ready answered (a real one would
// never return), or still calling past its bound.
Verdict stopped(const Seen &seen)
{
	// With no calls recorded the verdict points at call 0, which avoids wrapping below zero.
	const size_t last = seen.calls.empty() ? 0 : seen.calls.size() - 1;
	if (!seen.calls.empty()) {
		const Event &e = seen.calls[last];
		if (e.call == Call::poll && e.timeout < 0 && e.result == 0)
			return {true, waits,
			        "poll of " + fd_name(e.fd) +
			                " with no time-out, for what never "
			                "comes, where a write would fail",
			        last};
	}
	return {true, terminates,
	        "still calling after " + std::to_string(seen.calls.size()) +
	                " calls",
	        last};
}

} // namespace

Verdict judge_run(const Seen &seen, std::span<const int> table, int result)
{
	if (!seen.returned)
		return stopped(seen);
	Judge j{seen, table};
	const int want = j.run();
	// What follows concerns the whole run, so its failures are placed just past the last call. A
	// verdict run() has already set keeps its own position, copied when it failed.
	j.at = seen.calls.size();
	if (want == -2)
		return j.verdict;
	// At most one of these is reported, in this order. The parameter `result` hides the property
	// of that name, hence judge::result. stderr is compared with `landed`, which leaves out what
	// fd 2 refused, and not with `said`.
	if (seen.mallocs != 0)
		j.fail(no_heap, std::to_string(seen.mallocs) + " allocations");
	else if (result != want)
		j.fail(judge::result,
		       "relay returned " + std::to_string(result));
	else if (seen.reports != j.landed)
		j.fail(reports, "stderr differs");
	// Judged by open file, not by listing: two live listings of one file that each take a 10-byte
	// chunk make 20 bytes wanted there. Stops at the first file that differs.
	for (size_t i = 0; i < seen.got.size() && !j.verdict.failed; i++) {
		const sim::Bytes &got = *seen.got[i];
		// A byte position in this file's output, unlike j.at, which is a call's index; SIZE_MAX
		// means there is no difference.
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
