// What the case builder asks for, and where the answers come from: the
// fuzzer's bytes or the explorer's stack.
#ifndef VORN_MODEL_RELAY_CHOICES_HPP
#define VORN_MODEL_RELAY_CHOICES_HPP

#include "relay_answers.hpp"
#include "relay_kinds.hpp"
#include "relay_world.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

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

// What::entry_more's answers, in order.
enum EntryMore : uint8_t {
	more_minus_one, // -1, a number no descriptor can have
	more_block,     // a new block device
	more_standard,  // 1 or 2 (What::standard)
	more_hung_up,   // a new pty master whose terminal has closed
	entry_mores,    // how many there are
};

// How many answers each choice has, by name, in one place: the case
// builder asks with these, and fuzz_bytes.hpp holds the fuzzer's bytes to
// them.  0 for What::earlier, whose count is the entries made so far.
constexpr size_t choice_count(What what)
{
	switch (what) {
	case What::input_kind: // relay_case.cpp's lists of kinds
	case What::stdout_kind:
	case What::stderr_kind:
		return 4;
	case What::close_error: // 0, EIO, EINTR
	case What::not_open:    // never_opened, -2, INT_MIN
		return 3;
	case What::entry:
		return entry_choices;
	case What::entry_more:
		return entry_mores;
	case What::new_kind:
		return new_kinds;
	case What::lazy_entry:
		return lazy_entries;
	case What::entries: // tables of 1 to 6 entries
		return 6;
	case What::length: // inputs of 0 to 5 chunks
		return 5 * chunk_size + 1;
	case What::seed: // the input's pattern
		return 128;
	case What::earlier:
		return 0;
	case What::input_nonblocking:
	case What::input_number:
	case What::shared:
	case What::nonblocking:
	case What::storage_nonblocking:
	case What::socket_nonblocking:
	case What::fstat_fails:
	case What::standard:
	case What::repeated:
	case What::shown:
	case What::lazy_more:
		break;
	}
	return 2;
}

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

} // namespace sim

#endif
