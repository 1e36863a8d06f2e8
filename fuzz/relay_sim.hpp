// Simulated descriptors for the relay fuzzer.  While a case runs, the
// relay's read, write, poll, close and fstat land here (the fuzzer is
// linked with -Wl,--wrap for each) and are answered from the case's
// schedule, one byte per call, the way a descriptor of that kind can
// answer: all, part or nothing, not ready, interrupted, or failed.  Every
// call is recorded as an Event for the properties to judge.
#ifndef VORN_FUZZ_RELAY_SIM_HPP
#define VORN_FUZZ_RELAY_SIM_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace sim {

constexpr int input_fd = 10; // new outputs are 11 and up
constexpr int never_opened = 99;

// What a descriptor is, fixed for the whole case.
enum class Kind { pipe, socket, terminal, file };
const char *kind_name(Kind k);

struct Descriptor {
	Kind kind;
	bool nonblocking = false; // may answer EAGAIN
	bool fstat_fails = false; // on every call, for the whole case
	bool open = true;
	bool reader_gone = false; // writes fail and poll says POLLERR
	std::string got{};        // everything written to it
};

enum class Call { read, write, poll, close, fstat };
const char *call_name(Call c);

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
};

// The world one case runs in.
struct World {
	std::string input;
	size_t read_at = 0;
	std::vector<Descriptor> fds; // by number, from input_fd up
	std::vector<Event> events;
	size_t mallocs = 0; // made by the relay itself, not by the simulation
};

extern World world;

// Start answering the relay's calls from `schedule` (a byte per call; once
// it runs out every call succeeds in full), with stderr caught.
void begin(FuzzedDataProvider &schedule);
// Stop, and pass calls through to the system again.
void end();
// What the relay wrote to stderr in this case so far.
std::string reports();

Descriptor *find(int fd);

} // namespace sim

#endif
