// One case of the relay over simulated descriptors, shared by the fuzzer
// and the explorer: built from a Choices, run, and judged.
#ifndef VORN_MODEL_RELAY_CASE_HPP
#define VORN_MODEL_RELAY_CASE_HPP

#include "relay_judge.hpp"
#include "relay_sim.hpp"

#include <cstdio>
#include <vector>

namespace relay_case {

// The table of the last case built, and what the relay returned in the
// last case run.
extern std::vector<int> table;
extern int result;

// Builds a case from `c`: the input's kind, a table of one to six
// entries (a new pipe, socket, terminal, regular file or block device,
// each maybe non-blocking, of a kind fstat cannot tell or failing its
// close; an earlier entry's number again, or another number for its open
// file; the input, or another number for it; standard output or standard
// error; -1; a number that is not open), and the input's bytes, whose
// chunks may all be the same.  Every later choice is a call's answer.
//
// With `pending`, the explorer's way, the kinds of the input, of standard
// output and error and of each new file, and the flags that go with a
// kind, are picked only once a call shows them (sim::World::settle): a
// call answered in full, as every kind may answer it, shows nothing, and
// the cases that differ only in what nothing showed are one case.
void build(sim::Choices &c, bool pending = false);

// The choice of `what` (a kind, an entry of a new file and what follows
// it, a non-blocking flag) with which build() makes, with no kind
// pending, a file as `f` is after a case with kinds pending: one still
// pending as the pick of 0 would make it.
size_t choice_for(sim::What what, const sim::File &f);

// Builds, runs and judges one case.
judge::Verdict check_case(sim::Choices &c, bool pending = false);

// Prints the last case's table, input and calls, and what went wrong.
void print_case(FILE *out, const judge::Verdict &v);

} // namespace relay_case

#endif
