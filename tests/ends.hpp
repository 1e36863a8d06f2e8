// The descriptors the tests hand to the tool, each with the test's end.
#ifndef VORN_TESTS_ENDS_HPP
#define VORN_TESTS_ENDS_HPP

#include <string>
#include <string_view>

// The two ends of a channel: the tool's, handed over through a Wire, and
// the test's, kept to feed it or to read back what it got.
struct Ends {
	int tool;
	int test;
};

Ends output_pipe(); // the tool writes, the test reads
Ends input_pipe();  // the test writes, the tool reads
Ends socket_pair(int type);
Ends tcp_loopback(); // the tool's end has an 8 KiB send buffer
Ends unix_stream();  // the tool's end has a 4 KiB send buffer
Ends raw_pty();      // the tool gets the terminal, the test the master

// A pty master whose terminal has been opened and closed, as a terminal
// emulator's end is once the program on it exited: poll answers POLLHUP
// at once, whatever is asked.  The tool gets the master; the test keeps
// nothing, as what the master is given goes nowhere.  A terminal left in
// its cooked mode drops what overflows its line, so the master takes all
// it is given, a little at a time; one left raw stops taking once its
// buffer is full, until the terminal is opened and read again, from
// `terminal`.
struct HungUpPty {
	int master;
	std::string terminal;
};
HungUpPty hung_up_pty(bool raw);

int temp_file(std::string_view contents = {}); // regular, O_RDWR, at 0
int dev_full();
std::string file_contents(int fd);
void set_nonblock(int fd);

// A send buffer of about `size` bytes (the kernel doubles it and rounds
// it up to its floor).
void small_send_buffer(int fd, int size);

// A loop device over the file `backing`, or why none can be had here
// (LOOP_CLR_FD undoes it).
struct Loop {
	int fd = -1;
	std::string why_not;
};
Loop loop_over(int backing);

#endif
