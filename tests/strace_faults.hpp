// The fault build's faults (VORN_FAULTS, see faults.cpp), injected instead
// by strace into the tool that ships, so that each is the kernel's own
// answer to the binary users run.  strace counts a call among all of the
// process's calls of its kind, the loader's among them, where the fault
// build counts per descriptor: a traced run tells one count from the
// other.  The faults are placed one at a time, the soonest first, each
// counted in a run that has every fault before it injected (a failed
// close adds its report's write, say, which moves every later write's
// count); the last run's trace is checked to show each fault at its rank
// among its kind of call on its descriptor, so that a count gone wrong
// fails rather than injects something else.
#ifndef VORN_TESTS_STRACE_FAULTS_HPP
#define VORN_TESTS_STRACE_FAULTS_HPP

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

// Why strace cannot inject `faults` as the fault build does, or "" where
// it can: it takes one injection per kind of call, so two faults of one
// kind cannot both be had.
std::string strace_cannot(const std::string &faults);

// What `run` returns when it runs the tool under `wrapper`.
using Traced = std::function<Outcome(const std::vector<std::string> &wrapper)>;

// Bytes that a write taking part of its bytes moved in the fault build
// but not under strace, whose retval skips the call: the descriptor gets
// what the fault build's run gives it but these `len` bytes, from `at`.
struct Hole {
	int fd;
	size_t at;
	size_t len;
};

struct Injected {
	Outcome outcome;
	std::vector<Hole> holes;
};

// Runs `run` under strace, once per fault to place it and once injecting
// them all; returns the last run's outcome and the holes its short writes
// left, having checked that strace injected each fault where it was
// asked, and nothing else.
Injected injected_by_strace(const std::string &faults, const Traced &run);

// `bytes` as descriptor `fd` gets them where `holes` fall.
std::string without_holes(std::string bytes, int fd,
                          const std::vector<Hole> &holes);

#endif
