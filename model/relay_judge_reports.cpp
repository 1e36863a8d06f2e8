// The judge's view of the reports' own calls: fd 2 is written as any
// output is, so a report line may be interrupted, not ready, taken in
// part or refused for good, and each line must still reach stderr whole,
// once and in order, or be given up where fd 2 refuses it for good.
#include "relay_judge_parts.hpp"

#include <climits>

namespace judge {

namespace {

// A report write after which its line is given up: fd 2 refused it for
// good, or took nothing.  EINTR and EAGAIN moved nothing, and are
// repeated.
bool given_up(const Event &e)
{
	return e.result == 0 ||
	       (e.result == -1 && e.err != EINTR && e.err != EAGAIN);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		const size_t end =
		        std::min(text.find('\n', at), text.size() - 1);
		lines.push_back(text.substr(at, end + 1 - at));
		at = end + 1;
	}
	return lines;
}

} // namespace

// A poll of fd 2 belongs to a report while its last write answered
// EAGAIN and no other call came between.  What a write gave up counts as
// dealt with: the report that follows it may come at once.
void Judge::mark_reports()
{
	is_report.assign(seen.calls.size(), false);
	settled.assign(seen.calls.size(), 0);
	bool waiting = false;
	size_t asked = 0; // by the last report write: the rest of its line
	size_t abandoned = 0;
	for (size_t i = 0; i < seen.calls.size(); i++) {
		const Event &e = seen.calls[i];
		settled[i] = e.reported + abandoned;
		if (e.call == Call::write && e.report) {
			is_report[i] = true;
			waiting = e.result == -1 && e.err == EAGAIN;
			asked = e.len;
			if (given_up(e))
				abandoned += asked;
		} else if (e.call == Call::poll && (e.fd == 2 || is_pause(e)) &&
		           waiting) {
			is_report[i] = true;
			if (failed_for_good(e) && !is_pause(e)) {
				waiting = false;
				abandoned += asked;
			}
		} else {
			waiting = false;
		}
	}
}

// Whole lines that came through the stream, with no write of fd 2,
// before `reported` bytes were on stderr.
bool Judge::through_stream(ReportLines &r, size_t reported)
{
	while (landed.size() < reported) {
		if (r.pos != 0)
			return fail(reports,
			            "bytes on stderr between the writes "
			            "of line " +
			                    std::to_string(r.line));
		if (r.line == r.lines.size())
			return fail(reports,
			            "stderr holds more than the reports");
		landed += r.lines[r.line++];
	}
	return true;
}

bool Judge::report_write(ReportLines &r, const Event &e)
{
	if (!through_stream(r, e.reported))
		return false;
	// Once fd 2 is closed, a report is heard by no one.
	if (e.result == -1 && e.err == EBADF && r.pos == 0 &&
	    r.wait == Wait::none)
		return true;
	if (r.line == r.lines.size())
		return fail(reports, "a write of " + std::to_string(e.len) +
		                             " bytes to fd 2 past the reports "
		                             "due");
	const std::string &l = r.lines[r.line];
	const size_t rest = l.size() - r.pos;
	if (l.size() <= PIPE_BUF ? e.len != rest : e.len > rest)
		return fail(reports, "line " + std::to_string(r.line) + " (" +
		                             line_of(l) +
		                             ") written from byte " +
		                             std::to_string(r.pos) + " for " +
		                             std::to_string(e.len) + " bytes");
	if (!judge_repeat(e, r.wait, r.quick, "POLLOUT"))
		return false;
	r.waited_ms = 0;
	if (e.result > 0) {
		landed += l.substr(r.pos, static_cast<size_t>(e.result));
		r.pos += static_cast<size_t>(e.result);
		if (r.pos == l.size())
			r.next(); // done with: on to the next line
	} else if (given_up(e)) {
		r.next();
	}
	return true;
}

bool Judge::judge_reports()
{
	ReportLines r{lines_of(said)};
	for (at = 0; at < seen.calls.size(); at++) {
		const Event &e = seen.calls[at];
		if (!is_report[at])
			continue;
		if (e.call != Call::poll) {
			if (!report_write(r, e))
				return false;
			continue;
		}
		if (!judge_poll(e, POLLOUT, r.wait, &r.waited_ms, r.hangup))
			return false;
		if (failed_for_good(e) && !is_pause(e))
			r.next();
	}
	if (!through_stream(r, seen.reports.size()))
		return false;
	if (r.pos != 0 || r.wait != Wait::none)
		return fail(reports, "line " + std::to_string(r.line) +
		                             " left part-way, " +
		                             std::to_string(r.pos) +
		                             " bytes in");
	if (r.line < r.lines.size())
		return fail(reports, "line " + std::to_string(r.line) + " (" +
		                             line_of(r.lines[r.line]) +
		                             ") never written");
	return true;
}

} // namespace judge
