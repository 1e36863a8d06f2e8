#include "relay_case.hpp"

#include "relay.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <iterator>

#include <poll.h>

namespace relay_case {

std::vector<int> table;
int result = 0;

namespace {

using sim::Kind;
using sim::What;
using sim::world;

size_t choose(sim::Choices &c, What what, size_t count)
{
	return c.choose(c, what, count);
}

// A choice of the count it always has (sim::choice_count).
size_t choose(sim::Choices &c, What what)
{
	return choose(c, what, sim::choice_count(what));
}

int add_number(size_t file)
{
	world.numbers.push_back({file});
	return static_cast<int>(world.numbers.size()) - 1;
}

// Whether a new file of its kind is non-blocking.
void pick_nonblocking(sim::Choices &c, sim::File &f)
{
	// A file or a block device opened O_NONBLOCK says so to fcntl, and
	// still never answers EAGAIN; a blocking socket has a send time-out.
	What nonblocking = f.kind == Kind::socket ? What::socket_nonblocking
	                   : f.kind == Kind::file || f.kind == Kind::block
	                           ? What::storage_nonblocking
	                           : What::nonblocking;
	f.nonblocking = choose(c, nonblocking) != 0;
}

// A new file of `kind`, or, with kind left pending, of the kind a call
// on it later shows (settle() picks it and whether it is non-blocking).
int new_file(sim::Choices &c, Kind kind, bool pending = false)
{
	const int close_errors[] = {0, EIO, EINTR};
	static_assert(std::size(close_errors) ==
	              sim::choice_count(What::close_error));
	sim::File f{kind};
	if (pending)
		f.pending = sim::Pending::output;
	else
		pick_nonblocking(c, f);
	f.fstat_fails = choose(c, What::fstat_fails) != 0;
	f.close_error = close_errors[choose(c, What::close_error)];
	world.files.push_back(f);
	return add_number(world.files.size() - 1);
}

// An earlier entry's number again, or another number for its open file.
int earlier_entry(sim::Choices &c)
{
	bool shared = choose(c, What::shared) != 0;
	int fd = table[choose(c, What::earlier, table.size())];
	const sim::Number *num = sim::find(fd);
	return shared && num != nullptr ? add_number(num->file) : fd;
}

// The input's number, or another number for the input's file.
int input_entry(sim::Choices &c)
{
	return choose(c, What::shared) != 0 ? add_number(0) : world.input_fd;
}

// A number that is not open: one never opened, or one no descriptor can
// have.
int not_open_entry(sim::Choices &c)
{
	const int not_open[] = {sim::never_opened, -2, INT_MIN};
	static_assert(std::size(not_open) == sim::choice_count(What::not_open));
	return not_open[choose(c, What::not_open)];
}

// Standard output or standard error.
int standard_entry(sim::Choices &c)
{
	return 1 + static_cast<int>(choose(c, What::standard));
}

int entry(sim::Choices &c)
{
	const size_t what = choose(c, What::entry);
	switch (what) {
	case sim::entry_pipe:
		return new_file(c, Kind::pipe);
	case sim::entry_socket:
		return new_file(c, Kind::socket);
	case sim::entry_terminal:
		return new_file(c, Kind::terminal);
	case sim::entry_file:
		return new_file(c, Kind::file);
	case sim::entry_input:
		return input_entry(c);
	case sim::entry_not_open:
		return not_open_entry(c);
	default:
		break;
	}
	if (what == sim::entry_earlier && !table.empty())
		return earlier_entry(c);
	switch (choose(c, What::entry_more)) {
	case sim::more_block:
		return new_file(c, Kind::block);
	case sim::more_standard:
		return standard_entry(c);
	case sim::more_hung_up: {
		const int fd = new_file(c, Kind::terminal);
		sim::file_of(fd)->hangs_up = true;
		return fd;
	}
	default:
		return -1;
	}
}

// An entry whose new file's kind is left pending: the other entries as
// entry() makes them.
int lazy_entry(sim::Choices &c)
{
	switch (choose(c, What::lazy_entry)) {
	case sim::lazy_new:
		return new_file(c, Kind::pipe, true);
	case sim::lazy_input:
		return input_entry(c);
	case sim::lazy_not_open:
		return not_open_entry(c);
	case sim::lazy_earlier:
		if (!table.empty())
			return earlier_entry(c);
		break;
	default:
		break;
	}
	if (choose(c, What::lazy_more) == 0)
		return -1;
	return standard_entry(c);
}

// Standard output or error, open as `kind`.
void standard_file(int fd, Kind kind)
{
	sim::File f{kind};
	f.nonblocking = kind != Kind::file;
	world.files.push_back(f);
	world.numbers[static_cast<size_t>(fd)] = {world.files.size() - 1};
}

// The input is a socket (read and written), a pipe, a terminal (read and
// written) or a regular file opened to read, at 10 or at 0; standard
// output is a pipe, a socket, a terminal or a regular file, and standard
// error a terminal, a pipe, a regular file or a socket.
const Kind input_kinds[] = {Kind::socket, Kind::pipe, Kind::terminal,
                            Kind::file};
const Kind out_kinds[] = {Kind::pipe, Kind::socket, Kind::terminal, Kind::file};
const Kind err_kinds[] = {Kind::terminal, Kind::pipe, Kind::file, Kind::socket};
static_assert(std::size(input_kinds) == sim::choice_count(What::input_kind) &&
              std::size(out_kinds) == sim::choice_count(What::stdout_kind) &&
              std::size(err_kinds) == sim::choice_count(What::stderr_kind));

void set_input_kind(sim::File &in, Kind kind)
{
	in.kind = kind;
	in.writable = kind == Kind::socket || kind == Kind::terminal;
}

// With `pending`, the input's kind and standard output's and error's are
// left for settle() to pick.
void input(sim::Choices &c, bool pending)
{
	bool nonblocking = choose(c, What::input_nonblocking) != 0;
	sim::File in{Kind::socket};
	in.nonblocking = nonblocking;
	if (pending)
		in.pending = sim::Pending::input;
	else
		set_input_kind(in, input_kinds[choose(c, What::input_kind)]);
	world.files.push_back(in);
	if (choose(c, What::input_number) != 0) {
		world.input_fd = 0;
		world.numbers[0] = {0};
	} else {
		world.input_fd = add_number(0);
	}
	standard_file(1, pending ? Kind::pipe
	                         : out_kinds[choose(c, What::stdout_kind)]);
	standard_file(2, pending ? Kind::terminal
	                         : err_kinds[choose(c, What::stderr_kind)]);
	if (pending) {
		world.files[1].pending = sim::Pending::standard_output;
		world.files[2].pending = sim::Pending::standard_error;
	}
}

// What a pending file is, picked as build() picks it for a file that is
// not pending: the same kinds and flags, with the same weights.
void settle(sim::Choices &c, size_t i)
{
	const Kind new_kinds[] = {Kind::pipe, Kind::socket, Kind::terminal,
	                          Kind::file, Kind::block,  Kind::terminal};
	static_assert(std::size(new_kinds) == sim::new_kinds);
	sim::File &f = world.files[i];
	const sim::Pending was = f.pending;
	f.pending = sim::Pending::no;
	switch (was) {
	case sim::Pending::input:
		set_input_kind(f, input_kinds[choose(c, What::input_kind)]);
		return;
	case sim::Pending::standard_output:
		f.kind = out_kinds[choose(c, What::stdout_kind)];
		break;
	case sim::Pending::standard_error:
		f.kind = err_kinds[choose(c, What::stderr_kind)];
		break;
	case sim::Pending::output: {
		const size_t k = choose(c, What::new_kind);
		f.kind = new_kinds[k];
		f.hangs_up = k == sim::new_hung_up;
		pick_nonblocking(c, f);
		return;
	}
	case sim::Pending::no:
		return;
	}
	f.nonblocking = f.kind != Kind::file;
}

// The input's bytes, made once for each seed: a byte out of place or
// repeated shows, as no two offsets near each other hold the same one.
// Repeated, every chunk holds the first one's bytes, for a relay that
// would take a chunk for the one before it.
const std::string &pattern(uint8_t seed, bool repeated)
{
	static std::string made[2][128];
	std::string &p = made[repeated ? 1 : 0][seed];
	if (p.empty())
		for (size_t i = 0; i < 5 * sim::chunk_size; i++) {
			size_t at = repeated ? i % sim::chunk_size : i;
			p += static_cast<char>(at * 7 + at / 251 + seed);
		}
	return p;
}

} // namespace

// The entry that makes a new file of f's kind, pending as a pipe.
size_t entry_for(const sim::File &f)
{
	if (f.pending != sim::Pending::no)
		return sim::entry_pipe;
	if (f.hangs_up || f.kind == Kind::block)
		return sim::entry_more;
	switch (f.kind) {
	case Kind::socket:
		return sim::entry_socket;
	case Kind::terminal:
		return sim::entry_terminal;
	case Kind::file:
		return sim::entry_file;
	default:
		return sim::entry_pipe;
	}
}

size_t choice_for(What what, const sim::File &f)
{
	const bool pending = f.pending != sim::Pending::no;
	auto index = [&](std::span<const Kind> kinds) {
		return pending ? 0
		               : static_cast<size_t>(
		                         std::ranges::find(kinds, f.kind) -
		                         kinds.begin());
	};
	switch (what) {
	case What::input_kind:
		return index(input_kinds);
	case What::stdout_kind:
		return index(out_kinds);
	case What::stderr_kind:
		return index(err_kinds);
	case What::entry:
		return entry_for(f);
	case What::entry_more:
		return f.hangs_up ? sim::more_hung_up : sim::more_block;
	default:
		break;
	}
	// A pending file is a non-blocking pipe, as a pick of 0 makes one.
	return pending || f.nonblocking ? 1 : 0;
}

void build(sim::Choices &c, bool pending)
{
	sim::reset();
	world.settle = settle;
	table.clear();
	input(c, pending);
	size_t entries = 1 + choose(c, What::entries);
	for (size_t i = 0; i < entries; i++)
		table.push_back(pending ? lazy_entry(c) : entry(c));
	size_t length = choose(c, What::length);
	auto seed = static_cast<uint8_t>(choose(c, What::seed));
	bool repeated =
	        length > sim::chunk_size && choose(c, What::repeated) != 0;
	world.input =
	        std::string_view(pattern(seed, repeated)).substr(0, length);
	// Far more than a correct relay needs: per chunk and the end, a read
	// and two calls per listing, then a close each; per fault, a wait and
	// a repeat, or the calls of a chunk that a short read cut off.
	size_t chunks = length / sim::chunk_size + 2;
	world.cap_base = 16 + chunks * 2 * (entries + 1) + 2 * entries;
	world.cap_per_fault = 2 * (entries + 4);
}

namespace {

std::vector<int> entries; // the relay's copy of the table

// Run the relay over `entries` into *got.  A relay that runs past its
// cap jumps back here: the frame around setjmp holds nothing else, so
// that nothing of the caller's can be clobbered by the jump.
void run_relay(std::span<int> entries, int *got)
{
	if (setjmp(world.stop) == 0)
		*got = relay(world.input_fd, entries);
}

// The run as the judge reads it: kept from case to case, to reuse its
// room.
const judge::Seen &seen_of(const sim::World &w)
{
	static judge::Seen seen;
	seen.input_fd = w.input_fd;
	seen.input = w.input;
	seen.file_of.clear();
	for (const sim::Number &num : w.numbers)
		seen.file_of.push_back(num.file);
	seen.stops_when_short.clear();
	seen.got.clear();
	for (const sim::File &f : w.files) {
		// The judge asks only of a file a write was answered short,
		// which no longer pends.
		seen.stops_when_short.push_back(
		        f.pending == sim::Pending::no &&
		        (f.kind == sim::Kind::file || f.fstat_fails));
		seen.got.push_back(&f.got);
	}
	seen.calls = w.events;
	seen.reports = sim::reports();
	seen.mallocs = w.mallocs;
	seen.returned = !w.capped && !w.forever;
	return seen;
}

} // namespace

judge::Verdict check_case(sim::Choices &c, bool pending)
{
	build(c, pending);
	entries = table;
	int got = 0;
	sim::begin(c);
	run_relay(entries, &got);
	sim::end();
	result = got;
	return judge::judge_run(seen_of(world), table, got);
}

namespace {

// A file's kind, or that no call showed it.
const char *kind_of(const sim::File &f)
{
	return f.pending != sim::Pending::no ? "any kind"
	                                     : sim::kind_name(f.kind);
}

// What the open file of number `fd` is.
void print_file(FILE *out, int fd, const sim::Number *num)
{
	const sim::File &f = world.files[num->file];
	const bool pending = f.pending != sim::Pending::no;
	fprintf(out, "(%s%s%s%s%s", num->file == 0 ? "the input, " : "",
	        kind_of(f),
	        pending                  ? ""
	        : f.nonblocking          ? ", non-blocking"
	        : f.kind == Kind::socket ? ", blocking, with a send time-out"
	                                 : "",
	        f.fstat_fails ? ", fstat fails" : "",
	        f.close_error != 0 ? ", close fails " : "");
	if (f.close_error != 0)
		fprintf(out, "%s", strerrorname_np(f.close_error));
	for (size_t i = 0; i < world.numbers.size(); i++)
		if (world.numbers[i].file == num->file &&
		    static_cast<int>(i) != fd)
			fprintf(out, ", shared with %zu", i);
	fprintf(out, ")");
}

void print_table(FILE *out)
{
	fprintf(out, "table:");
	for (int fd : table) {
		const sim::Number *num = sim::find(fd);
		fprintf(out, " %d", fd);
		if (num != nullptr && num->file != sim::no_file)
			print_file(out, fd, num);
	}
	const sim::File &in = world.files[0];
	fprintf(out, "\ninput: fd %d, %s%s, %zu bytes%s\n", world.input_fd,
	        kind_of(in), in.nonblocking ? ", non-blocking" : ", blocking",
	        world.input.size(),
	        world.input.size() > sim::chunk_size &&
	                        world.input.compare(
	                                0, sim::chunk_size, world.input,
	                                sim::chunk_size, sim::chunk_size) == 0
	                ? ", every chunk the same"
	                : "");
	fprintf(out, "fd 1: %s; fd 2: %s\n",
	        kind_of(world.files[world.numbers[1].file]),
	        kind_of(world.files[world.numbers[2].file]));
}

void print_event(FILE *out, const sim::Event &e, bool here, size_t i)
{
	fprintf(out, "%s %3zu %s(%d", here ? "->" : "  ", i,
	        sim::call_name(e.call), e.fd);
	if (e.call == sim::Call::read)
		fprintf(out, ", %zu", e.len);
	// A report's write is from outside the chunk's buffer: no offset.
	if (e.call == sim::Call::write && e.report)
		fprintf(out, ", a report, %zu", e.len);
	else if (e.call == sim::Call::write)
		fprintf(out, ", at %zu, %zu", e.offset, e.len);
	if (e.call == sim::Call::poll)
		fprintf(out, ", %s, timeout %d",
		        sim::event_names(e.events).c_str(), e.timeout);
	fprintf(out, ") = %ld", e.result);
	if (e.result == -1)
		fprintf(out, " %s", strerrorname_np(e.err));
	if (e.call == sim::Call::poll && e.result > 0)
		fprintf(out, ", revents %s",
		        sim::event_names(e.revents).c_str());
	fprintf(out, "\n");
}

} // namespace

void print_case(FILE *out, const judge::Verdict &v)
{
	if (v.failed)
		fprintf(out, "violated: %s\n  %s\n",
		        judge::statement(v.property), v.what.c_str());
	print_table(out);
	for (size_t i = 0; i < world.events.size(); i++)
		print_event(out, world.events[i], v.failed && i == v.at, i);
	const std::string_view said = sim::reports();
	fprintf(out, "stderr:\n%.*s--\n", static_cast<int>(said.size()),
	        said.data());
	if (v.failed)
		fprintf(out, "wanted on stderr by then:\n%s--\n",
		        v.said.c_str());
}

} // namespace relay_case
