// Simulated descriptors for the relay's fuzzer and explorer.  While a
// case runs, the relay's read, write, poll, ppoll, close, fstat, fstatat
// and fcntl land here (both are linked with -Wl,--wrap for each) and are
// answered the way a descriptor of that kind can answer: all, part or
// nothing, not ready, interrupted, or failed.  Every number a case can
// name is the simulation's, 0 to 2 included: nothing reaches the
// process's own descriptors.  What each call answers comes from a Choices,
// which the fuzzer draws from its input and the explorer from its stack.
// Every call is recorded as an Event for the judge.
#ifndef VORN_MODEL_RELAY_SIM_HPP
#define VORN_MODEL_RELAY_SIM_HPP

#include "relay_bytes.hpp"
#include "relay_kinds.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The chunk the tool promises, of which the judge holds the relay to and
// the simulation tells a chunk's writes by: the model's own, not the
// relay's, so that a relay that changed its size would fail.
constexpr size_t chunk_size = 4096;

constexpr int never_opened = 99;
// The input is at 10 or at 0 (World::input_fd), and new numbers follow
// 10; 1 and 2 are open (by default a pipe and a terminal, where the
// reports go), 3 to 9 are not.
constexpr int standard_numbers = 10; // 0 to 9

// A slow descriptor is not ready this many times in a row, as one fault,
// by default: far past any count a relay needs to keep of its waits.  No
// number is past every count a relay could keep; vorn_explore
// --slow-rounds sets another (World::slow_rounds), and CI runs a small
// bound at 100,000, a reader stopped for a day at one try a second.
constexpr size_t default_slow_rounds = 100;

const char *kind_name(Kind k);

// Which of a case's files the explorer leaves unpicked until a call
// shows what it is (World::settle).
enum class Pending : uint8_t {
	no,
	input,
	standard_output,
	standard_error,
	output
};

// An open file, which several numbers may share (`3>&1 4>&1`): the bytes
// written, the reader leaving and the flags belong to it, not to a number.
struct File {
	Kind kind;
	// Its kind and the flags that go with it are not picked yet: every
	// call on it so far took what every kind gives alike (a write or a
	// read in full, a close), and `kind` is no more than a placeholder.
	Pending pending = Pending::no;
	// May answer EAGAIN (never a regular file or a block device, which
	// fcntl still says are O_NONBLOCK); a blocking socket has a send
	// time-out, and may too.
	bool nonblocking = false;
	bool fstat_fails = false; // on every call, for the whole case
	int close_error = 0;      // close still releases the number (Linux)
	bool writable = true;     // false for an input opened to read only
	bool gone = false;        // its reader left: writes fail, POLLERR
	// Its reader shut down reading but holds it open, as an AF_UNIX
	// stream socket's can: writes fail with EPIPE, and poll never says
	// so, nor that it is writable.
	bool deaf = false;
	bool at_end = false; // a block device, full after a short write
	// A pty master whose terminal has closed: poll says POLLHUP at once,
	// whatever is asked, with POLLOUT only while it has room, so that a
	// wait cannot end when it does.  It drains by itself: while it is
	// slow, each pause of a wait for it is one of its rounds.
	bool hangs_up = false;
	size_t slow = 0; // rounds left not ready: EAGAIN, a poll times out
	size_t interrupted = 0; // calls left that EINTR interrupts
	Bytes got{};            // everything written to it
};

constexpr size_t no_file = SIZE_MAX; // of a number never open

struct Number {
	size_t file; // index into World::files, or no_file
	bool open = true;
};

// `other` is a call no relay may make: fstatat of a path, ppoll with a
// signal mask, an fcntl that changes what it asks of.
enum class Call { read, write, poll, close, fstat, fcntl, other };
const char *call_name(Call c);
// Poll's event bits by name, "POLLIN|POLLOUT".
std::string event_names(short events);

struct Event {
	Call call;
	int fd;
	size_t offset = 0; // of a write, into the buffer of the last read
	size_t len = 0;    // asked for by a read or a write
	short events = 0;  // asked for by a poll
	int timeout = 0;   // of a poll
	long result = 0;
	int err = 0;
	short revents = 0;   // answered by a poll
	size_t reported = 0; // bytes on stderr when the call was made
	bool report = false; // a write to fd 2 from outside the chunk
};

// The answer a call gets: its outcome, errno, and the bytes it moves.
struct Answer {
	Effect outcome;
	int err;
	size_t moved;
};

// The answers a call on `f` for `n` bytes can get, by `ranges`, in the
// order of the ranges with repeats left out, the full answer first; a
// part is the short counts 1, n/2 and n-1: both ends, and one that is
// neither, for a relay that would tell them apart.
size_t answer_count(std::span<const Range> ranges, const File &f, size_t n);
Answer nth_answer(std::span<const Range> ranges, size_t i, const File &f,
                  size_t n);
// The answer of schedule byte `b`, and a byte that gives answer i.
Answer byte_answer(std::span<const Range> ranges, const File &f, size_t n,
                   uint8_t b);
uint8_t answer_byte(std::span<const Range> ranges, size_t i, const File &f,
                    size_t n);

// What the case builder asks for, each answered in [0, count).
enum class What {
	input_kind,
	input_nonblocking,
	input_number, // 10, or 0
	stdout_kind,  // fd 1's
	stderr_kind,  // fd 2's
	entries,
	entry,
	earlier,
	shared,
	nonblocking,
	storage_nonblocking, // of a regular file or a block device
	socket_nonblocking,
	fstat_fails,
	close_error,
	not_open,
	entry_more, // after entry 7: -1, a block device, 1 or 2, or a
	            // hung-up pty master
	standard,   // which of 1 and 2
	length,
	seed,
	repeated, // the input's chunks all the same bytes
	// The explorer's own, for the files it leaves pending:
	shown,      // whether a call on one shows its kind (not in full)
	new_kind,   // a new output's, once shown (NewKind)
	lazy_entry, // an entry, its kind pending for a new file (LazyEntry)
	lazy_more,  // -1, or one of 1 and 2
};

// What::new_kind's answers, in order.
enum NewKind : uint8_t {
	new_pipe,
	new_socket,
	new_terminal,
	new_file,
	new_block,
	new_hung_up, // a pty master whose terminal has closed
	new_kinds,   // how many there are
};

// What::lazy_entry's answers: the rest as EntryChoice's.
enum LazyEntry : uint8_t {
	lazy_new,
	lazy_earlier,
	lazy_input,
	lazy_not_open,
	lazy_more_entry,
	lazy_entries, // how many there are
};

// What::entry's answers, in order: a new file of one of the first four
// kinds, an earlier entry's number, the input's, a number that is not
// open (which the explorer counts as a fault), or one of the rarer
// entries (What::entry_more).
enum EntryChoice : uint8_t {
	entry_pipe,
	entry_socket,
	entry_terminal,
	entry_file,
	entry_earlier,
	entry_input,
	entry_not_open,
	entry_more,
	entry_choices, // how many there are
};

// Where a case's choices come from.  0 is always the healthy choice, so
// a source that answers 0 to everything makes a case with no fault.
struct Choices {
	size_t (*choose)(Choices &c, What what, size_t count);
	// Which of a call's answers by `ranges` it gets, past the first
	// `first`: 1 leaves the full answer out, once a call on a pending
	// file has shown its kind by not being answered in full.
	Answer (*answer)(Choices &c, std::span<const Range> ranges,
	                 const File &f, size_t n, size_t first);
	void *source;
};

// The world one case runs in.
struct World {
	std::string_view input; // into bytes made once, for every case
	int input_fd = 10;      // its number
	size_t read_at = 0;
	std::vector<File> files;     // files[0] is the input's
	std::vector<Number> numbers; // by number, from 0
	std::vector<Event> events;
	size_t mallocs = 0; // made by the relay itself, not by the simulation
	size_t faults = 0;  // answers that were not the full one
	size_t repeats = 0; // of them, those repeated slow_rounds times
	size_t slow_rounds = default_slow_rounds; // kept by reset()
	size_t cap_base = 0;                      // calls allowed with no fault
	size_t cap_per_fault = 0; // and per fault, besides a slow one's rounds
	std::vector<int> closes;  // every number a close was tried on
	bool capped = false;      // the relay went past its cap and was stopped
	bool forever = false; // it polled with no time-out for what never comes
	// Picks a pending file's kind and flags (files[i]) from the case's
	// choices, when a call needs them; the case builder's.
	void (*settle)(Choices &c, size_t i) = nullptr;
	std::jmp_buf stop{};
};

extern World world;

// Empties the world for the next case, keeping what it has allocated:
// numbers 0 to 9 are there, none of them open.
void reset();

// The calls allowed so far: past them, a relay is taken to run forever.
size_t call_cap();

// Start answering the relay's calls from `c`, with stderr caught.
void begin(Choices &c);
// Stop, and pass calls through to the system again.
void end();
// What the relay wrote to stderr in this case so far, whichever way: the
// stream, or write(2) to fd 2 from anything but the chunk's buffer.
// Nothing lands once fd 2 is closed.
std::string_view reports();
// Whether the heap is watched in this build (under the sanitizers).
bool heap_watched();

Number *find(int fd);
File *file_of(int fd);

} // namespace sim

#endif
