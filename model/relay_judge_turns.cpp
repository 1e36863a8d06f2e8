// The judge's view of one chunk: each live listing's turn in table
// order, its writes, waits, short writes and drops, and the close and
// report a drop must make.
#include "relay_judge_parts.hpp"

namespace judge {

bool Judge::judge_call(Turn &t, const Event &e, size_t n)
{
	// Linux has released the number, EINTR or not, so the
	// close's repeat can only answer EBADF, and harms nothing.
	if (t.closed_once && e.call == Call::close && t.close_interrupted &&
	    e.err == EBADF) {
		t.close_interrupted = false;
		return true;
	}
	if (t.closed_once)
		return fail(after_close, std::string(sim::call_name(e.call)) +
		                                 " of " + fd_name(t.fd) +
		                                 " after its close");
	// Asking for flags leaves what came before it as it was.
	if (e.call == Call::fcntl) {
		if (t.wait != Wait::needed && !t.may_fstat)
			return fail(costs, "fcntl of " + fd_name(t.fd) +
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
		if (!judge_poll(e, POLLOUT, t.wait, &t.waited_ms, t.hangup))
			return false;
		if (failed_for_good(e) && t.cause.empty() && !is_pause(e))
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

bool Judge::judge_close(Turn &t, const Event &e)
{
	if (t.cause.empty())
		return fail(drops, fd_name(t.fd) + " closed with no cause to "
		                                   "drop it");
	if (t.fd == seen.input_fd)
		return fail(drops, "the input closed when its listing "
		                   "was dropped");
	// Closed before its report, stderr would lose it; any other output
	// may go first.
	if (t.fd == 2 &&
	    settled[at] < said.size() + (t.heard ? t.cause.size() : 0))
		return fail(drops, fd_name(t.fd) + " closed before its report");
	t.closed_once = true;
	t.close_interrupted = e.result == -1 && e.err == EINTR;
	t.close_report = close_report(e);
	note_close(e);
	return true;
}

bool Judge::judge_write(Turn &t, const Event &e, size_t n)
{
	if (!t.cause.empty())
		return fail(drops, fd_name(t.fd) + " written on after \"" +
		                           line_of(t.cause) + "\"");
	if (!judge_repeat(e, t.wait, t.quick, "POLLOUT"))
		return false;
	t.waited_ms = 0;
	if (e.len > sim::chunk_size || e.offset != t.moved ||
	    e.len != n - t.moved)
		return fail(chunk_writes,
		            fd_name(t.fd) + " written from offset " +
		                    std::to_string(e.offset) + " for " +
		                    std::to_string(e.len) + " bytes, with " +
		                    std::to_string(t.moved) + " of " +
		                    std::to_string(n) + " already taken");
	if (e.result == -1) {
		t.may_fstat = e.err == EAGAIN;
		if (e.err != EAGAIN && e.err != EINTR) // those moved nothing
			t.cause = ::said(message::write_failed,
			                 {strerror(e.err)});
		return true;
	}
	t.moved += static_cast<size_t>(e.result);
	bool first_short = !t.seen_short && t.moved < n;
	t.seen_short = t.seen_short || t.moved < n;
	t.may_fstat = e.result > 0 && t.moved < n;
	if (e.result == 0 || (first_short && stops_when_short(seen, t.fd)))
		t.cause = ::said(message::short_write,
		                 {std::to_string(t.moved), std::to_string(n)});
	return true;
}

// The end of listing t's turn at `chunk`, a piece of the input.
bool Judge::finish(Turn &t, sim::Piece chunk)
{
	const size_t n = chunk.len;
	const size_t file = file_of(seen, t.fd);
	if (file != sim::no_file)
		want[file].append(chunk.offset, t.moved);
	if (t.cause.empty()) {
		if (t.moved != n)
			return fail(t.wait == Wait::needed ? waits : finished,
			            fd_name(t.fd) + " left with " +
			                    std::to_string(t.moved) + " of " +
			                    std::to_string(n) +
			                    " bytes and no cause to drop "
			                    "it");
		return true;
	}
	if (t.heard)
		said += t.cause;
	say(t.close_report);
	live[t.listing] = false;
	if (!t.closed_once && t.fd != seen.input_fd && !close_is_moot(t.fd))
		return fail(drops, fd_name(t.fd) + " dropped (\"" +
		                           line_of(t.cause) +
		                           "\") but not closed at once");
	return true;
}

// Whether `e` is the listing's own: a write from the chunk's start is
// the next listing's unless this one has taken nothing yet.
bool Judge::in_turn(const Turn &t, const Event &e)
{
	if (is_pause(e))
		return true;
	return e.fd == t.fd && e.call != Call::read &&
	       !(e.call == Call::write && e.offset == 0 &&
	         (t.moved > 0 || !t.cause.empty()));
}

// Whether `e` begins listing `fd`'s turn: its first write of the chunk.
bool begins_turn(const Event *e, int fd)
{
	return e != nullptr && e->call == Call::write && e->fd == fd &&
	       e->offset == 0;
}

// A listing whose number can name nothing (a negative one, or one the
// relay has closed already) may be dropped with no call at all, for the
// EBADF its write would get: the relay opens nothing that could have
// taken the number again.
bool Judge::unwritten(size_t listing, const Event *e) const
{
	return close_is_moot(table[listing]) && !begins_turn(e, table[listing]);
}

// Listing `listing`'s turn at `chunk`, from its first call `e`.
bool Judge::turn(size_t listing, const Event *e, sim::Piece chunk)
{
	Turn t{listing, table[listing], !stderr_closed};
	if (unwritten(listing, e)) {
		t.cause = ::said(message::write_failed, {strerror(EBADF)});
		return finish(t, chunk);
	}
	if (e->fd != table[listing])
		return stray(*e, "when listing " + std::to_string(listing) +
		                         " (" + fd_name(table[listing]) +
		                         ") is to get the chunk");
	if (e->call != Call::write || e->offset != 0)
		return stray(*e, "before the chunk's first write to it");
	do {
		if (!judge_call(t, *e, chunk.len))
			return false;
		at++;
	} while ((e = peek()) != nullptr && in_turn(t, *e));
	return finish(t, chunk);
}

// The calls of one chunk: a turn per live listing, in table order.
bool Judge::send(sim::Piece chunk)
{
	size_t next = 0; // the listing whose turn comes next
	for (;; next++) {
		while (next < table.size() && !live[next])
			next++;
		const Event *e = peek();
		const bool unwritten_next =
		        next < table.size() && unwritten(next, e);
		if (!unwritten_next && (e == nullptr || e->call == Call::read))
			break;
		if (next == table.size())
			return stray(*e, "after every live listing had "
			                 "the chunk");
		if (!turn(next, e, chunk))
			return false;
	}
	for (; next < table.size(); next++)
		if (live[next])
			return fail(lock_step,
			            "listing " + std::to_string(next) + " (" +
			                    fd_name(table[next]) +
			                    ") never got the chunk");
	return true;
}

} // namespace judge
