// The judge's view of the waits and the reads of the input: a poll asks
// for what it waits for, after an EAGAIN, with no time-out for the input
// and at most a second between an output's writes.
#include "relay_judge_parts.hpp"

namespace judge {

// A poll in a wait for `wanted`, of the input when `waited_ms` is
// null: asked for what it waits for, while a wait was due, with no
// time-out for the input and, for an output, time-outs of at most a
// second since its last write.  Returns false if it breaks a
// property; else updates `wait` by what it answered.
bool Judge::judge_poll(const Event &e, short wanted, Wait &wait, int *waited_ms,
                       Hangup &hangup)
{
	const char *name = wanted == POLLIN ? "POLLIN" : "POLLOUT";
	if (is_pause(e)) {
		if (!judge_pause(e, wait, waited_ms, hangup))
			return false;
		hangup.since_pause = false;
		return true;
	}
	if (hangup.since_pause)
		return fail(costs, "poll of " + fd_name(e.fd) +
		                           " again with no pause since it "
		                           "answered a hang-up alone: it "
		                           "answers at once, so the wait "
		                           "spins");
	if (wait == Wait::none)
		return fail(costs, "poll of " + fd_name(e.fd) +
		                           " with no EAGAIN to wait for");
	const auto asked =
	        static_cast<short>(e.events & ~(POLLERR | POLLHUP | POLLNVAL));
	if ((asked & alike(wanted)) == 0 || (asked & ~may_ask(wanted)) != 0)
		return fail(asks, "poll of " + fd_name(e.fd) + " asks for " +
		                          sim::event_names(e.events) +
		                          ", waiting for " + name);
	if (waited_ms == nullptr
	            ? e.timeout != -1
	            : e.timeout < 1 || *waited_ms + e.timeout > recheck_ms)
		return fail(
		        waits,
		        "poll of " + fd_name(e.fd) + " with a time-out of " +
		                std::to_string(e.timeout) +
		                (waited_ms == nullptr
		                         ? ""
		                         : " ms, " +
		                                   std::to_string(*waited_ms) +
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
		if ((e.revents & alike(wanted)) == 0)
			hangup = {true, true};
	}
	return true;
}

bool Judge::judge_pause(const Event &e, Wait &wait, int *waited_ms,
                        const Hangup &hangup)
{
	if (!hangup.seen || wait != Wait::needed)
		return fail(costs, "a pause of " + std::to_string(e.timeout) +
		                           " ms where no poll answered a "
		                           "hang-up alone, then EAGAIN");
	const int left = recheck_ms - (waited_ms != nullptr ? *waited_ms : 0);
	if (e.timeout < 1 || e.timeout > left)
		return fail(waits, "a pause of " + std::to_string(e.timeout) +
		                           " ms, with " + std::to_string(left) +
		                           " ms left of the second");
	// It only sleeps: interrupted or failed, the call is repeated next.
	wait = Wait::timed_out;
	if (waited_ms != nullptr)
		*waited_ms += e.timeout;
	return true;
}

// A read or write repeated after EAGAIN: once a wait ended, or at once
// up to immediate_repeats times.
bool Judge::judge_repeat(const Event &e, Wait &wait, int &quick,
                         const char *wanted)
{
	quick = wait == Wait::needed ? quick + 1 : 0;
	if (quick > immediate_repeats)
		return fail(waits, fd_name(e.fd) + " " +
		                           sim::call_name(e.call) +
		                           " again after EAGAIN " +
		                           std::to_string(quick) +
		                           " times with no poll for " + wanted +
		                           " that found it ready or timed "
		                           "out");
	wait = e.result == -1 && e.err == EAGAIN ? Wait::needed : Wait::none;
	return true;
}

// One call while the input is read: what next_read() returns after
// it, or reading_on.
long Judge::read_call(const Event &e, Wait &wait, int &quick, Hangup &hangup)
{
	if (is_pause(e))
		return judge_poll(e, POLLIN, wait, nullptr, hangup) ? reading_on
		                                                    : -2;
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
		if (!judge_poll(e, POLLIN, wait, nullptr, hangup))
			return -2;
		if (!failed_for_good(e))
			return reading_on;
	} else if (e.len != sim::chunk_size) {
		fail(chunk_writes, "a read asks for " + std::to_string(e.len));
		return -2;
	} else if (!judge_repeat(e, wait, quick, "POLLIN")) {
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
long Judge::next_read()
{
	Wait wait = Wait::none;
	int quick = 0;
	Hangup hangup;
	for (; peek() != nullptr; at++) {
		long r = read_call(*peek(), wait, quick, hangup);
		if (r == reading_on)
			continue;
		if (r != -2)
			at++;
		return r;
	}
	fail(read_to_end, "the relay stopped before the input ended");
	return -2;
}

} // namespace judge
