// The judge's parts, which relay_judge.cpp, relay_judge_waits.cpp,
// relay_judge_turns.cpp and relay_judge_reports.cpp define: the calls of
// a listing's turn at a chunk, the waits, the run as a whole with its
// closes, and the writes of the reports to fd 2.
#ifndef VORN_MODEL_RELAY_JUDGE_PARTS_HPP
#define VORN_MODEL_RELAY_JUDGE_PARTS_HPP

#include "relay_judge.hpp"
#include "relay_sim.hpp"

#include "messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <poll.h>

namespace judge {

using sim::Call;
using sim::Event;

inline std::string fd_name(int fd)
{
	return "fd " + std::to_string(fd);
}

// The open file of number `fd`, or sim::no_file.
inline size_t file_of(const Seen &seen, int fd)
{
	if (fd < 0 || static_cast<size_t>(fd) >= seen.file_of.size())
		return sim::no_file;
	return seen.file_of[static_cast<size_t>(fd)];
}

inline bool stops_when_short(const Seen &seen, int fd)
{
	const size_t file = file_of(seen, fd);
	return file != sim::no_file && seen.stops_when_short[file];
}

inline bool failed_for_good(const Event &e)
{
	return e.result == -1 && e.err != EINTR;
}

// Where a descriptor stands between EAGAIN and the call's repeat.
enum class Wait { none, needed, interrupted, timed_out };

// A wait on a descriptor whose poll answered without what was asked,
// with a hang-up alone (a pty master whose terminal has closed): poll
// answers it at once from then on, so the wait goes on in pauses, polls
// of no descriptor.
struct Hangup {
	bool seen = false;        // a poll of this wait answered so
	bool since_pause = false; // and no pause has come since
};

// A pause: a poll of no descriptor, which only sleeps.
inline bool is_pause(const sim::Event &e)
{
	return e.call == sim::Call::poll && e.fd == -1 && e.events == 0;
}

// How long an output may be left between two writes to it, in polls'
// time-outs: the contract's "tried again at least once a second".
constexpr int recheck_ms = 1000;

// What answers a wait for `wanted`: Linux answers POLLRDNORM with
// POLLIN, and POLLWRNORM with POLLOUT, for every kind of descriptor.
inline short alike(short wanted)
{
	return static_cast<short>(wanted == POLLIN ? POLLIN | POLLRDNORM
	                                           : POLLOUT | POLLWRNORM);
}

// What a wait for `wanted` may ask for beside it: an output's may ask for
// POLLWRBAND too, which Linux gives only with POLLOUT (a socket's, once
// it has room), so it ends no wait sooner.
inline short may_ask(short wanted)
{
	return static_cast<short>(
	        wanted == POLLIN ? alike(wanted) : alike(wanted) | POLLWRBAND);
}

// How many times a call may be repeated at once after EAGAIN, before
// its wait: a few tries cost a few calls, and one that goes on spins (a
// slow descriptor answers EAGAIN 100 times in a row, so it is seen).
constexpr int immediate_repeats = 2;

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
	int quick = 0;     // repeats after EAGAIN with no wait between
	Hangup hangup{};
	bool seen_short = false;
	bool may_fstat = false;
	std::string cause{}; // the report of its drop, a whole line
	bool closed_once = false;
	bool close_interrupted = false; // its close answered EINTR
	std::string close_report{}; // after the cause's, if its close failed
};

// A report without its newline, to be quoted in a verdict.
inline std::string line_of(const std::string &report)
{
	return report.substr(0, report.find('\n'));
}

// What a failed close must report, "" for one that did not fail, or
// failed with EBADF: a number that named nothing, or was closed already.
inline std::string close_report(const Event &e)
{
	if (e.result != -1 || e.err == EBADF)
		return "";
	return said(message::close_failed, {strerror(e.err)});
}

// Where the reports' writes stand: the lines due, the one being written
// and how far, and its wait.
struct ReportLines {
	std::vector<std::string> lines;
	size_t line = 0;
	size_t pos = 0; // in lines[line]
	Wait wait = Wait::none;
	int waited_ms = 0;
	int quick = 0;
	Hangup hangup{};

	// Done with this line, whole or given up.
	void next()
	{
		line++;
		pos = 0;
		wait = Wait::none;
		quick = 0;
		hangup = {};
	}
};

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
	// By call: whether it is the reports' own (a write of a report to fd
	// 2, or a poll of fd 2 in its wait), which the turns and the closes
	// pass over; and the bytes of the reports dealt with before it, on
	// stderr or given up for good.
	std::vector<bool> is_report{};
	std::vector<size_t> settled{};
	std::string landed{}; // what stderr must hold, by the reports' writes

	// The calls in their order, and what they break (relay_judge.cpp).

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
			if (is_report[at])
				continue;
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
	bool stray(const Event &e, const std::string &when);

	// The waits, and the reads of the input (relay_judge_waits.cpp).

	// A poll in a wait for `wanted`, of the input when `waited_ms` is
	// null: asked for what it waits for, while a wait was due, with no
	// time-out for the input and, for an output, time-outs of at most a
	// second since its last write.  Returns false if it breaks a
	// property; else updates `wait` by what it answered.
	bool judge_poll(const Event &e, short wanted, Wait &wait,
	                int *waited_ms, Hangup &hangup);

	// A pause in a wait for `wanted`: only after EAGAIN on a descriptor
	// whose poll answered a hang-up alone, for 1 ms to what is left of
	// an output's second.
	bool judge_pause(const Event &e, Wait &wait, int *waited_ms,
	                 const Hangup &hangup);

	// A read or write repeated after EAGAIN: once a wait ended, or at
	// once for the `quick`th time, up to immediate_repeats.
	bool judge_repeat(const Event &e, Wait &wait, int &quick,
	                  const char *wanted);

	static constexpr long reading_on = -3;

	// One call while the input is read: what next_read() returns after
	// it, or reading_on.
	long read_call(const Event &e, Wait &wait, int &quick, Hangup &hangup);

	// Reads until a chunk, the end or a failure.  Returns the chunk's
	// length, 0 at the end, -1 after a failure (its errno in
	// input_error), -2 once a property is broken.
	long next_read();

	// A chunk's turns, a listing's calls each (relay_judge_turns.cpp).

	bool judge_call(Turn &t, const Event &e, size_t n);

	bool judge_close(Turn &t, const Event &e);

	bool judge_write(Turn &t, const Event &e, size_t n);

	// The end of listing t's turn at `chunk`, a piece of the input.
	bool finish(Turn &t, sim::Piece chunk);

	// Whether `e` is the listing's own: a write from the chunk's start is
	// the next listing's unless this one has taken nothing yet.
	static bool in_turn(const Turn &t, const Event &e);

	// Whether listing `listing`, whose turn may begin with `e`, can be
	// dropped for EBADF with no call, its number naming nothing.
	[[nodiscard]] bool unwritten(size_t listing, const Event *e) const;

	// Listing `listing`'s turn at `chunk`, from its first call `e`.
	bool turn(size_t listing, const Event *e, sim::Piece chunk);

	// The calls of one chunk: a turn per live listing, in table order.
	bool send(sim::Piece chunk);

	// The reports' writes to fd 2 (relay_judge_reports.cpp).

	// Marks the reports' calls and what was settled before each.
	void mark_reports();

	// Each report line reaches stderr whole, once, in order, in one
	// write where it fits PIPE_BUF, or is given up for good: fills
	// `landed`.  Returns false once a property is broken.
	bool judge_reports();
	bool through_stream(ReportLines &r, size_t reported);
	bool report_write(ReportLines &r, const Event &e);

	// The end of the run (relay_judge.cpp).

	// The closes at the end, each reported where it fails.
	bool closes();

	// Returns the result the relay must give, or -2 once a property is
	// broken.
	int run();
};

} // namespace judge

#endif
