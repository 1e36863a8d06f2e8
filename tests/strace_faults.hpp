// The fault build's faults (VORN_FAULTS, see faults.cpp), injected instead
// by strace into the tool that ships, so that each is the kernel's own
// answer to the binary users run.  strace counts a call among all of the
// process's calls of its kind, the loader's among them, where the fault
// build counts per descriptor: a run with nothing injected, traced, tells
// one count from the other.  Each fault must then be the first thing that
// makes the two runs differ, or come after it on another kind of call;
// the injected run's trace is checked to show each fault on its
// descriptor, so that a count gone wrong fails rather than injects
// something else.
#ifndef VORN_TESTS_STRACE_FAULTS_HPP
#define VORN_TESTS_STRACE_FAULTS_HPP

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

// Why strace cannot inject `faults` as the fault build does, or "" where
// it can.  A write that takes part of its bytes strace could only fake
// (its retval skips the call, so none would be written; a write that
// takes nothing it fakes faithfully), and it takes one injection per kind
// of call, so two faults of one kind cannot both be had.
std::string strace_cannot(const std::string &faults);

// What `run` returns when it runs the tool under `wrapper`.
using Traced = std::function<Outcome(const std::vector<std::string> &wrapper)>;

// Runs `run` twice under strace: once tracing the calls `faults` name,
// to count those before each fault, and once injecting them; returns
// the second run's outcome, having checked that strace injected each
// fault where it was asked, and nothing else.
Outcome injected_by_strace(const std::string &faults, const Traced &run);

#endif
