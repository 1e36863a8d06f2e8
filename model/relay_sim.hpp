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

#include "relay_choices.hpp"
#include "relay_world.hpp"

#include <string_view>

namespace sim {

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

} // namespace sim

#endif
