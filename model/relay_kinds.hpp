// The kinds of descriptor the simulation has, each in one place: what
// fstat says of it, how a write to it and a read or poll of it may be
// answered, what it says once its reader or writer has gone, and how it
// is open.  The simulation answers by this table, the case builder and
// the fidelity test name kinds from it, and tests/fidelity_test.cpp
// holds it to the kernel.
#ifndef VORN_MODEL_RELAY_KINDS_HPP
#define VORN_MODEL_RELAY_KINDS_HPP

#include <cstdint>
#include <span>

#include <sys/types.h>

namespace sim {

// What an open file is, fixed for the whole case.
enum class Kind { pipe, socket, terminal, file, block };

// What a call does, its effect.  A range of schedule bytes maps to each:
// the first range whose `upto` is at least the byte decides, and byte 0,
// all that is left once a fuzz input runs out, always succeeds in full.
// `repeats` is `failure` with EAGAIN or EINTR, and the same answer for
// the next World::slow_rounds calls on that file (for EAGAIN, the
// descriptor stays not ready: a poll with a time-out times out, and one
// without waits until it is ready).
enum Effect { all, part, nothing, failure, leaves, deafens, repeats };
struct Range {
	uint8_t upto;
	Effect outcome;
	int err;
};

struct KindTraits {
	const char *name;
	mode_t mode;                   // fstat's S_IFMT
	std::span<const Range> writes; // a write's answers
	short gone_events;             // poll's, as an output whose reader left
	int gone_error;                // a write's then
	short ended_events; // poll's, as an input read to the end its
	                    // writer's leaving made
	bool storage;    // a regular file or a block device: always ready, no
	                 // reader to leave, never EAGAIN
	bool read_write; // open to read and write: fcntl says O_RDWR, and
	                 // poll says an input is writable
	bool peer_sends; // as an output, readable: its peer has always sent
	                 // something
	bool full_after_short; // a short write means the end: ENOSPC after
	bool times_out; // blocking, may still answer EAGAIN (a send time-out)
};

const KindTraits &traits(Kind k);

// A read's answers, and a poll's: for the input, "leaves" is its writer
// leaving (POLLHUP).
extern const std::span<const Range> read_ranges;
extern const std::span<const Range> poll_ranges;

} // namespace sim

#endif
