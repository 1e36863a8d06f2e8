#ifndef VORN_RELAY_HPP
#define VORN_RELAY_HPP

#include <span>

// Copy the input to every live entry of the table, chunk by chunk and in
// lock step, until the input ends; then close the entries still live.
// An entry whose write fails, or that stops taking data part-way through
// a chunk, is reported, closed (unless it is the input) and set to -1; an
// entry of -1 is never touched.  A close that fails, but for EBADF, is
// reported after it.  Returns 0 at end of input, or -1 after
// reporting a failed read.
int relay(int input, std::span<int> table);

#endif
