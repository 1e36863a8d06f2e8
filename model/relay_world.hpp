// The world a simulated case runs in: its open files, the numbers that
// name them, and every call the relay made, as the simulation answered it
// (relay_sim.cpp) and the judge reads it.
#ifndef VORN_MODEL_RELAY_WORLD_HPP
#define VORN_MODEL_RELAY_WORLD_HPP

#include "relay_bytes.hpp"
#include "relay_kinds.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Choices; // relay_choices.hpp: where a case's choices come from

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

Number *find(int fd);
File *file_of(int fd);

} // namespace sim

#endif
