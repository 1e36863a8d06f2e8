// The simulated calls (relay_sim.cpp), which the link plumbing
// (relay_link.cpp) routes the relay's calls of the kernel to while a case
// runs.  Each answers as the call it stands for, -1 with errno set on
// failure, and records itself in sim::world.
#ifndef VORN_MODEL_RELAY_CALLS_HPP
#define VORN_MODEL_RELAY_CALLS_HPP

#include "relay_sim.hpp"

#include <ctime>
#include <span>

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace sim {

// Takes the case's choices, with no chunk read yet.
void start_calls(Choices &c);

long sim_read(int fd, void *buf, size_t n);
long sim_write(int fd, const void *buf, size_t n);
// What the relay writes to stderr through the C library's stream, which
// lands as a write to fd 2 would.
ssize_t report(const char *p, size_t n);
int sim_poll(std::span<pollfd> fds, int timeout);
// ppoll with a signal mask of its own, a call no relay may make.
int sim_masked_poll(std::span<pollfd> fds);
// ppoll's time-out as poll's milliseconds.
int ppoll_timeout(const timespec *t);
int sim_close(int fd);
int sim_fstat(int fd, struct stat *st);
int sim_fstatat(int dir, const char *path, struct stat *st, int flags);
int sim_fcntl(int fd, int cmd);

} // namespace sim

#endif
