#!/usr/bin/env python3
"""Checks that the explorer catches the faults it must: builds it with each
of the faults below written into a copy of the tool's src/, runs it, and
prints what it found.  Each sound rewrite must pass, over the whole bound
(--sound-faults S, at most F faults unless given); a fault's exploration
stops at its first counterexample, or with --smallest goes on to the
smallest.  Then each fault of the simulation below, written into a copy
of model/, must fail the fidelity test, which holds the simulation to
the kernel.  Every row's relay is also run both ways over a small bound
(vorn_explore --behaviours), with every kind picked at once and with kinds
pending until a call shows them, and must show the same behaviours: the
explorer's reduction is held to each relay's own calls, not the tool's
alone (but for a relay that keeps state from one run to the next, whose
behaviours depend on the cases run before).  Exits non-zero if a fault passes, a sound rewrite fails, or a
relay's behaviours differ.  --only TEXT runs the rows whose name holds
TEXT.

    model/mutants.py [--faults F] [--sound-faults S] [--jobs J]
                     [--smallest] [--only TEXT]
"""
import os
import shutil
import subprocess
import sys
import tempfile

# A known counterexample, printed as it must be: this row's exploration
# goes on to the smallest (about 130 CPU-seconds), whose size and broken
# property are pinned, so that a change to how the explorer finds, ranks
# or prints a counterexample shows here.
PINNED = {"a short socket write dropped": [
    "the smallest counterexample: 1 fault, 1 entries, 3 input bytes, 5 calls",
    "violated: finished: any other listing that took part of a chunk gets the rest before the next listing is written",
    "  fd 10 left with 1 of 3 bytes and no cause to drop it",
    "table: 10(the input, socket, non-blocking)"]}

# The bound over which each row's relay is run both ways: every row's
# behaviours there, with kinds pending and without, about a second.
BEHAVIOURS_BOUND = ["--faults", "1", "--entries", "2", "--chunks", "1"]

# The files of src/ that rows below change, in the order a text is looked
# for in them.
SOURCES = ["relay.cpp", "wait.cpp", "report.cpp"]
# Texts that stand in more than one of them: each goes to the file of the
# row's next change.
GENERIC = ["#include <cerrno>\n", "namespace {\n"]

# Texts in those files that rows below change.
POLL_LOOP = "\twhile (poll(&p, 1, timeout_ms) == -1)\n\t\tif (errno != EINTR)\n\t\t\treturn -1;\n"
HANG_UP = "\tif (p.revents != 0 && (p.revents & events) == 0)\n\t\t*pause_ms = first_pause_ms;\n"
WAIT_LOOP = (POLL_LOOP + "\t// Answered, but not with what was asked: a time-out answers nothing.\n"
             + HANG_UP + "\treturn 0;")
WRITE_WAIT = "\t\t\tif (!would_block() ||\n\t\t\t    wait_ready(fd, POLLOUT, &pause_ms) == -1)\n\t\t\t\treturn -1;\n"
STOPS = "return fstat(fd, &st) == -1 || S_ISREG(st.st_mode);"
SHORT_TEST = "(done == static_cast<size_t>(n) && stops_when_short(fd))"
FINAL_CLOSES = "\tfor (int fd : table)\n\t\tif (fd != -1)\n\t\t\tclose_output(fd);\n"
DROP_CLOSE = "\tif (!is_input)\n\t\tclose_output(entry);\n"
INCLUDES = "#include <cerrno>\n"
CLOSE_REPORT = "\tif (close(fd) == -1 && errno != EBADF)\n\t\treport_error(\"close\");"
# An output's wait as two polls, each with a time-out of HALF, in place of
# POLL_LOOP.
TWO_POLLS = """\tfor (int round = 0; round < (timeout_ms < 0 ? 1 : 2); round++) {
\t\tint ready;
\t\twhile ((ready = poll(&p, 1, timeout_ms < 0 ? -1 : HALF)) == -1)
\t\t\tif (errno != EINTR)
\t\t\t\treturn -1;
\t\tif (ready > 0)
\t\t\tbreak;
\t}
"""
NAMESPACE = "namespace {\n"

# How a report's line goes to fd 2.
REPORT_WAIT = "\t\tif (n == -1 && would_block() &&\n\t\t    wait_ready(2, POLLOUT, &pause_ms) == 0)\n\t\t\tcontinue;\n"
REPORT_EINTR = "\t\tif (n == -1 && errno == EINTR)\n\t\t\tcontinue;\n"
REPORT_ON = "\t\tline += n;\n\t\tsize -= static_cast<size_t>(n);\n"
REPORT_PIECE = "\t\t\tmemcpy(line + used, piece.data(), n);\n\t\t\tused += n;\n"

# Reports through stdio, as perror and fprintf make them.
SHORT_REPORT = """\t\tchar taken[decimal_room];
\t\tchar whole[decimal_room];
\t\treport_line({"Could not write all data: wrote ",
\t\t             decimal(taken, written), " of ",
\t\t             decimal(whole, static_cast<long long>(size)),
\t\t             " bytes\\n"});"""
SHORT_REPORT_STDIO = """\t\tfprintf(stderr, "Could not write all data: wrote %zd of %zu bytes\\n",
\t\t        written, size);"""

# Each row: its name, the changes it makes to src/ (each text is replaced
# where it first stands, in the first of SOURCES that holds it), whether it
# is sound, so must pass, and maybe the explorer's options it needs.
MUTANTS = [
    ("a short socket write dropped",
     [(STOPS, STOPS.replace(";", " || true;"))], False),
    ("EINTR on a write drops the output",
     [("\t\t\tif (errno == EINTR)\n\t\t\t\tcontinue;\n" + WRITE_WAIT, WRITE_WAIT)], False),
    ("the final close loop deleted", [(FINAL_CLOSES, "")], False),
    ("the final closes spare 0 to 2", [(FINAL_CLOSES, FINAL_CLOSES.replace("fd != -1", "fd > 2"))], False),
    ("the entry not set to -1", [("\tentry = -1;\n", "")], False),
    ("the placeholder test widened to fd < 0",
     [("if (fd == -1)\n\t\t\t\tcontinue;", "if (fd < 0)\n\t\t\t\tcontinue;")], False),
    ("POLLERR fails a wait with a stale EAGAIN",
     [(WAIT_LOOP, WAIT_LOOP.replace("return 0;", "return (p.revents & POLLERR) != 0 ? -1 : 0;"))], False),
    ("a failed fstat taken as not a file",
     [(STOPS, "return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);")], False),
    ("a block device taken for a regular file",
     [(STOPS, STOPS.replace(");", ") || S_ISBLK(st.st_mode);"))], False),
    ("a write failing with EPIPE repeated forever",
     [("\t\t\tif (errno == EINTR)\n", "\t\t\tif (errno == EINTR || errno == EPIPE)\n")], False),
    ("the flags asked before every write",
     [(INCLUDES, INCLUDES + "\n#include <fcntl.h>\n"),
      ("\t\tssize_t n = write(fd, buf + done, size - done);\n",
       "\t\tif (fcntl(fd, F_GETFL) == -1)\n\t\t\treturn -1;\n"
       "\t\tssize_t n = write(fd, buf + done, size - done);\n")], False),
    ("fstat after every write",
     [("\t\tdone += n;\n",
       "\t\tdone += n;\n\t\tbool stops = stops_when_short(fd);\n"
       "\t\tif (done < size && done == static_cast<size_t>(n) && stops)\n"
       "\t\t\treturn static_cast<ssize_t>(done);\n")], False),
    ("a chunk restarted from its start after EINTR",
     [("\t\tif (n == -1) {\n\t\t\tif (errno == EINTR)\n\t\t\t\tcontinue;\n",
       "\t\tif (n == -1) {\n\t\t\tif (errno == EINTR) {\n\t\t\t\tdone = 0;\n\t\t\t\tcontinue;\n\t\t\t}\n")],
     False),
    ("a short write in the middle of a chunk taken for the end",
     [(SHORT_TEST, SHORT_TEST + " ||\n\t\t    (n >= 2 && size - done >= 2)")], False),
    ("the input's wait asks for POLLIN | POLLOUT",
     [("wait_ready(fd, POLLIN, ", "wait_ready(fd, POLLIN | POLLOUT, ")], False),
    ("an output's wait asks for POLLOUT | POLLIN",
     [("wait_ready(fd, POLLOUT, ", "wait_ready(fd, POLLOUT | POLLIN, ")], False),
    ("a poll of an output just closed",
     [(DROP_CLOSE, "\tif (!is_input) {\n\t\tclose_output(entry);\n"
       "\t\tpollfd p = {entry, POLLOUT, 0};\n\t\tpoll(&p, 1, 0);\n\t}\n")], False),
    ("a dropped standard output or error left open",
     [(DROP_CLOSE, DROP_CLOSE.replace("!is_input", "!is_input && entry > 2"))], False),
    ("an output waited for with no time-out",
     [("events == POLLOUT ? output_recheck_ms : -1", "-1")], False),
    ("a write repeated at once after EAGAIN, never waited for: a spin",
     [(WRITE_WAIT, "\t\t\tif (!would_block())\n\t\t\t\treturn -1;\n")], False),
    ("a write repeated at once three times after EAGAIN before its wait",
     [("\tsize_t done = 0;\n", "\tsize_t done = 0;\n\tint retried = 0;\n"),
      (WRITE_WAIT, "\t\t\tif (would_block() && retried < 3) {\n\t\t\t\tretried++;\n\t\t\t\tcontinue;\n\t\t\t}\n"
       "\t\t\tretried = 0;\n" + WRITE_WAIT)], False),
    ("a wait repeated until the output is ready",
     [(WAIT_LOOP, "\tint ready;\n\twhile ((ready = poll(&p, 1, timeout_ms)) != 1)\n"
       "\t\tif (ready == -1 && errno != EINTR)\n\t\t\treturn -1;\n\treturn 0;")], False),
    ("an output dropped after its 16th wait",
     [("\tsize_t done = 0;\n", "\tsize_t done = 0;\n\tint waits = 0;\n"),
      (WRITE_WAIT, WRITE_WAIT.replace("!would_block() ||", "!would_block() || ++waits > 16 ||"))], False),
    ("an output dropped after its 301st wait, past the rounds a slow one is slow by default",
     [("\tsize_t done = 0;\n", "\tsize_t done = 0;\n\tint waits = 0;\n"),
      (WRITE_WAIT, WRITE_WAIT.replace("!would_block() ||", "!would_block() || ++waits > 301 ||"))], False,
     ["--slow-rounds", "1000"]),
    ("EAGAIN on a blocking descriptor taken for a failure",
     [(INCLUDES, INCLUDES + "\n#include <fcntl.h>\n"),
      (WRITE_WAIT, WRITE_WAIT.replace("!would_block() ||",
                                      "!would_block() || (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ||"))], False),
    ("a chunk the same as the one before it not sent",
     [(INCLUDES, INCLUDES + "#include <cstring>\n"),
      (NAMESPACE, NAMESPACE + "\nbool same_as_before(char *before, ssize_t *before_n, const char *buf, ssize_t n)\n"
       "{\n\tbool same = n == *before_n && memcmp(buf, before, n) == 0;\n"
       "\tmemcpy(before, buf, n);\n\t*before_n = n;\n\treturn same;\n}\n"),
      ("\tssize_t n;\n", "\tssize_t n;\n\tchar before[chunk_size];\n\tssize_t before_n = -1;\n"),
      ("\twhile ((n = read_chunk(input, buf, sizeof buf)) > 0)\n",
       "\twhile ((n = read_chunk(input, buf, sizeof buf)) > 0)\n"
       "\t\tif (!same_as_before(before, &before_n, buf, n))\n")], False),
    ("a failed close not reported",
     [(CLOSE_REPORT, "\tclose(fd);")], False),
    ("a close failing with EBADF reported",
     [("\tif (close(fd) == -1 && errno != EBADF)", "\tif (close(fd) == -1)")], False),
    ("the input's wait wakes every second",
     [("events == POLLOUT ? output_recheck_ms : -1", "output_recheck_ms")], False),
    ("an output's write tried again every 5 s",
     [("constexpr int output_recheck_ms = 1000;", "constexpr int output_recheck_ms = 5000;")], False),
    ("an output's wait in two polls of a second each",
     [(POLL_LOOP, TWO_POLLS.replace("HALF", "timeout_ms"))], False),
    ("the wait through ppoll with an empty signal mask",
     [(INCLUDES, INCLUDES + "#include <csignal>\n"),
      (POLL_LOOP, "\ttimespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};\n"
       "\tsigset_t none;\n\tsigemptyset(&none);\n"
       "\twhile (ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, &none) == -1)\n"
       "\t\tif (errno != EINTR)\n\t\t\treturn -1;\n")], False),
    ("a short write to an O_NONBLOCK output taken for a full buffer",
     [(INCLUDES, INCLUDES + "\n#include <fcntl.h>\n"),
      (STOPS, "return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 &&\n"
       "\t       (fstat(fd, &st) == -1 || S_ISREG(st.st_mode));")], False),
    ("EINTR on a blocking input's read taken for its end",
     [(INCLUDES, INCLUDES + "\n#include <fcntl.h>\n"),
      ("ssize_t read_chunk(int fd, char *buf, size_t size)\n",
       "ssize_t read_chunk(int fd, char *buf, size_t size, bool blocking)\n"),
      ("\t\tif (errno == EINTR)\n\t\t\tcontinue;\n\t\tif (!would_block() || wait_ready(fd, POLLIN,",
       "\t\tif (errno == EINTR && blocking)\n\t\t\treturn 0;\n\t\tif (errno == EINTR)\n\t\t\tcontinue;\n"
       "\t\tif (!would_block() || wait_ready(fd, POLLIN,"),
      ("\tssize_t n;\n", "\tssize_t n;\n\tbool blocking = (fcntl(input, F_GETFL) & O_NONBLOCK) == 0;\n"),
      ("read_chunk(input, buf, sizeof buf)", "read_chunk(input, buf, sizeof buf, blocking)")], False),
    ("standard output taken for a pipe",
     [(STOPS, "return fd != 1 && (fstat(fd, &st) == -1 || S_ISREG(st.st_mode));")], False),
    ("EINTR on a read of fd 0 taken for its end",
     [("\t\tif (errno == EINTR)\n\t\t\tcontinue;\n\t\tif (!would_block() || wait_ready(fd, POLLIN,",
       "\t\tif (errno == EINTR && fd == 0)\n\t\t\treturn 0;\n\t\tif (errno == EINTR)\n\t\t\tcontinue;\n"
       "\t\tif (!would_block() || wait_ready(fd, POLLIN,")], False),
    ("a hang-up alone polled again, never paused: a spin", [(HANG_UP, "")], False),
    ("a first pause of two seconds",
     [("constexpr int first_pause_ms = 1;", "constexpr int first_pause_ms = 2000;")], False),
    ("a report given up when stderr is not ready", [(REPORT_WAIT, "")], False),
    ("a report given up when its write is interrupted", [(REPORT_EINTR, "")], False),
    ("a report's short write not finished", [(REPORT_ON, "\t\treturn;\n")], False),
    ("a report's short write finished from the line's start", [(REPORT_ON, "")], False),
    ("each piece of a report line written on its own",
     [(REPORT_PIECE, REPORT_PIECE + "\t\t\tput(line, used);\n\t\t\tused = 0;\n")], False),
    ("stderr not waited for again once it was not ready",
     [("\tint pause_ms = 0;\n\twhile (size > 0) {\n",
       "\tint pause_ms = 0;\n\tstatic bool waited = false;\n\twhile (size > 0) {\n"),
      (REPORT_WAIT, "\t\tif (n == -1 && would_block() && !waited &&\n"
       "\t\t    wait_ready(2, POLLOUT, &pause_ms) == 0) {\n\t\t\twaited = true;\n\t\t\tcontinue;\n\t\t}\n")],
     False),
    # State kept across chunks beyond the table: an interrupted read makes
    # a short write in a later chunk (not in its own) taken for the end.
    ("an interrupted read remembered, a short write in a later chunk then taken for the end",
     [("ssize_t read_chunk(int fd, char *buf, size_t size)\n{\n",
       "ssize_t read_chunk(int fd, char *buf, size_t size, bool *now, bool *before)\n{\n"
       "\t*before = *now;\n"),
      ("\t\tif (errno == EINTR)\n\t\t\tcontinue;\n\t\tif (!would_block() || wait_ready(fd, POLLIN,",
       "\t\tif (errno == EINTR) {\n\t\t\t*now = true;\n\t\t\tcontinue;\n\t\t}\n"
       "\t\tif (!would_block() || wait_ready(fd, POLLIN,"),
      ("ssize_t write_chunk(int fd, const char *buf, size_t size)",
       "ssize_t write_chunk(int fd, const char *buf, size_t size, bool interrupted)"),
      (SHORT_TEST, "(done == static_cast<size_t>(n) && (interrupted || stops_when_short(fd)))"),
      ("\tssize_t n;\n", "\tssize_t n;\n\tbool now = false;\n\tbool before = false;\n"),
      ("read_chunk(input, buf, sizeof buf)", "read_chunk(input, buf, sizeof buf, &now, &before)"),
      ("write_chunk(fd, buf, n);", "write_chunk(fd, buf, n, before);")], False),
    ("sound: waits ask for POLLIN | POLLRDNORM and POLLOUT | POLLWRNORM",
     [("events == POLLOUT ? output_recheck_ms : -1", "(events & POLLOUT) != 0 ? output_recheck_ms : -1"),
      ("wait_ready(fd, POLLIN, ", "wait_ready(fd, POLLIN | POLLRDNORM, "),
      ("wait_ready(fd, POLLOUT, ", "wait_ready(fd, POLLOUT | POLLWRNORM, ")], True),
    ("sound: a close tried once more after EINTR",
     [(CLOSE_REPORT, "\tint closed = close(fd);\n\tif (closed == -1 && errno == EINTR) {\n"
       "\t\tclose(fd);\n\t\terrno = EINTR;\n\t}\n"
       "\tif (closed == -1 && errno != EBADF)\n\t\treport_error(\"close\");")], True),
    ("sound: the read report worded in the spent chunk's buffer",
     [("\t\treport_error(\"read\");\n",
       "\t\tint err = errno;\n\t\tsize_t len = 0;\n"
       "\t\tfor (const char *p = \"read: \"; *p != '\\0'; p++)\n\t\t\tbuf[len++] = *p;\n"
       "\t\tfor (const char *p = error_description(err); *p != '\\0' && len < sizeof buf - 1; p++)\n"
       "\t\t\tbuf[len++] = *p;\n\t\tbuf[len++] = '\\n';\n"
       "\t\tif (write(2, buf, len) == -1)\n\t\t\tstatus = -1;\n")], True),
    ("sound: an output's kind asked at its first EAGAIN of a chunk",
     [("\tsize_t done = 0;\n", "\tsize_t done = 0;\n\tint stops = -1;\n"),
      (WRITE_WAIT, "\t\t\tif (would_block() && stops == -1) {\n\t\t\t\tstops = stops_when_short(fd);\n"
       "\t\t\t\terrno = EAGAIN;\n\t\t\t}\n" + WRITE_WAIT),
      (SHORT_TEST, "(done == static_cast<size_t>(n) && (stops == -1 ? stops_when_short(fd) : stops == 1))")], True),
    ("sound: an output's wait in two polls of half a second",
     [(POLL_LOOP, TWO_POLLS.replace("HALF", "timeout_ms / 2"))], True),
    ("sound: an interrupted poll ends the wait, the call is repeated",
     [(POLL_LOOP, "\tif (poll(&p, 1, timeout_ms) == -1 && errno != EINTR)\n\t\treturn -1;\n")], True),
    ("sound: each output's kind asked once, before the first read",
     [("ssize_t write_chunk(int fd, const char *buf, size_t size)",
       "ssize_t write_chunk(int fd, const char *buf, size_t size, bool stops)"),
      (SHORT_TEST, "(done == static_cast<size_t>(n) && stops)"),
      ("\tssize_t n;\n", "\tssize_t n;\n\tbool stops[64];\n\tfor (size_t i = 0; i < table.size(); i++)\n"
       "\t\tstops[i] = table[i] != -1 && stops_when_short(table[i]);\n"),
      ("write_chunk(fd, buf, n);", "write_chunk(fd, buf, n, stops[&fd - table.data()]);")], True),
    ("sound: fstat at every short write of a chunk",
     [(SHORT_TEST, "(stops_when_short(fd) && done == static_cast<size_t>(n))")], True),
    ("sound: reports through stdio's perror and fprintf",
     [(INCLUDES, INCLUDES + "#include <cstdio>\n"),
      ("\t\treport_error(\"write - closing fd\");", "\t\tperror(\"write - closing fd\");"),
      (SHORT_REPORT, SHORT_REPORT_STDIO),
      ("\t\treport_error(\"close\");", "\t\tperror(\"close\");"),
      ("\t\treport_error(\"read\");", "\t\tperror(\"read\");")], True),
    ("sound: no close of a number that cannot be open",
     [("void close_output(int fd)\n{\n", "void close_output(int fd)\n{\n\tif (fd < 0)\n\t\treturn;\n")], True),
    ("sound: a number listed twice closed once at the end",
     [(FINAL_CLOSES, "\tfor (size_t i = 0; i < table.size(); i++) {\n\t\tbool again = false;\n"
       "\t\tfor (size_t j = 0; j < i; j++)\n\t\t\tagain = again || table[j] == table[i];\n"
       "\t\tif (table[i] != -1 && !again)\n\t\t\tclose_output(table[i]);\n\t}\n")], True),
    ("sound: the wait through ppoll",
     [(POLL_LOOP, "\ttimespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};\n"
       "\twhile (ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, nullptr) == -1)\n"
       "\t\tif (errno != EINTR)\n\t\t\treturn -1;\n")], True),
    ("sound: a wait that polls a set with a placeholder entry before the descriptor",
     [("\tpollfd p = {fd, events, 0};\n" + POLL_LOOP,
       "\tpollfd set[2] = {{-1, POLLOUT, 0}, {fd, events, 0}};\n\tpollfd &p = set[1];\n"
       + POLL_LOOP.replace("poll(&p, 1, ", "poll(set, 2, "))], True),
    ("sound: an output closed before its drop report, but for stderr",
     [("void drop(int &entry, ssize_t written, size_t size, bool is_input)\n{\n",
       "void drop(int &entry, ssize_t written, size_t size, bool is_input)\n{\n"
       "\tconst int err = errno;\n\tint closed = 0;\n\tint close_err = 0;\n"
       "\tconst bool early = !is_input && entry != 2;\n"
       "\tif (early) {\n\t\tclosed = close(entry);\n\t\tclose_err = errno;\n\t}\n\terrno = err;\n"),
      (DROP_CLOSE, "\tif (early && closed == -1 && close_err != EBADF) {\n\t\terrno = close_err;\n"
       "\t\treport_error(\"close\");\n\t}\n\tif (!is_input && !early)\n\t\tclose_output(entry);\n")], True),
    ("sound: EBADF reported with no write for a number the relay has closed or found not open",
     [(INCLUDES, INCLUDES + "#include <algorithm>\n"),
      ("\tssize_t n;\n", "\tssize_t n;\n\tint shut[64];\n\tsize_t shut_n = 0;\n"),
      ("\t\t\tssize_t written = write_chunk(fd, buf, n);\n",
       "\t\t\tif (std::find(shut, shut + shut_n, fd) != shut + shut_n) {\n"
       "\t\t\t\terrno = EBADF;\n\t\t\t\tdrop(fd, -1, n, true);\n\t\t\t\tcontinue;\n\t\t\t}\n"
       "\t\t\tssize_t written = write_chunk(fd, buf, n);\n"
       "\t\t\tif (written != n && fd != input && shut_n < 64)\n\t\t\t\tshut[shut_n++] = fd;\n")], True),
    ("sound: one immediate retry after EAGAIN before the wait",
     [("\tsize_t done = 0;\n", "\tsize_t done = 0;\n\tbool retried = false;\n"),
      (WRITE_WAIT, "\t\t\tif (would_block() && !retried) {\n\t\t\t\tretried = true;\n\t\t\t\tcontinue;\n\t\t\t}\n"
       "\t\t\tretried = false;\n" + WRITE_WAIT)], True),
    ("sound: an output's wait asks for POLLOUT | POLLWRBAND",
     [("events == POLLOUT ? output_recheck_ms : -1", "(events & POLLOUT) != 0 ? output_recheck_ms : -1"),
      ("wait_ready(fd, POLLOUT, ", "wait_ready(fd, POLLOUT | POLLWRBAND, ")], True),
    ("sound: the kind asked through fstatat of \"\"",
     [(INCLUDES, INCLUDES + "\n#include <fcntl.h>\n"),
      (STOPS, "return fstatat(fd, \"\", &st, AT_EMPTY_PATH) == -1 || S_ISREG(st.st_mode);")], True),
]


# Faults of the simulation (model/relay_kinds.cpp) that the fidelity test
# must fail: each row its name and its changes.
KINDS = "relay_kinds.cpp"
SIM_FAULTS = [
    ("sockets and terminals never take part of a chunk",
     [("{16, failure, ECONNRESET}, {17, nothing, 0}, {18, deafens, EAGAIN},\n\t{95, part, 0},",
       "{16, failure, ECONNRESET}, {17, nothing, 0}, {95, deafens, EAGAIN},"),
      ("{13, failure, EINTR}, {15, leaves, EIO}, {95, part, 0},", "{13, failure, EINTR}, {95, leaves, EIO},")]),
    ("a pipe whose reader has gone answers EIO",
     [('.gone_events = POLLOUT | POLLERR, .gone_error = EPIPE,',
       '.gone_events = POLLOUT | POLLERR, .gone_error = EIO,')]),
    ("a TCP reset never comes",
     [("{15, leaves, EPIPE},\n\t{16, failure, ECONNRESET},", "{16, leaves, EPIPE},")]),
    ("a regular file never meets its size limit",
     [("{3, failure, EFBIG}, ", "")]),
    ("a regular file never refuses a chunk",
     [("{4, failure, EINVAL}, ", "")]),
    ("a read never fails for good",
     [("{20, failure, EAGAIN}, {22, failure, EIO}, {63, part, 0},", "{22, failure, EAGAIN}, {63, part, 0},")]),
    ("a read never takes part of what is there",
     [("{22, failure, EIO}, {63, part, 0}, {250, all, 0},", "{22, failure, EIO}, {250, all, 0},")]),
    ("a poll never interrupted",
     [("const Range polls[] = {{0, all, 0}, {6, failure, EINTR},\n\t{7, failure, ENOMEM},",
       "const Range polls[] = {{0, all, 0},\n\t{7, failure, ENOMEM},")]),
    ("a poll's writer never leaves while it waits",
     [("{7, failure, ENOMEM}, {10, leaves, 0}, {255, all, 0}};", "{7, failure, ENOMEM}, {255, all, 0}};")]),
    ("a pipe's write never interrupted",
     [("{8, failure, EAGAIN},\n\t{12, failure, EINTR}, {16, leaves, EPIPE},",
       "{12, failure, EAGAIN}, {16, leaves, EPIPE},")]),
]


def sim_faults(work, build, only):
    """Runs the fidelity test on each of SIM_FAULTS; returns how many it
    passed, which it must not."""
    path = os.path.join(work, "src", "model", KINDS)
    original = open(path).read()
    wrong = 0
    for name, changes in SIM_FAULTS:
        if only not in "the simulation: " + name:
            continue
        text = original
        missing = [old for old, _ in changes if old not in text]
        for old, new in changes:
            text = text.replace(old, new, 1)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1),
                        "--target", "vorn_fidelity"], check=True, capture_output=True)
        run = subprocess.run([os.path.join(build, "vorn_fidelity"), "--gtest_brief=1"],
                             capture_output=True, text=True, cwd=work)
        failed = []
        for line in run.stdout.splitlines():
            test = line.split("]", 1)[1].split()[0].rstrip(",") if line.startswith("[  FAILED  ]") else ""
            if test and not test[0].isdigit() and test not in failed:
                failed.append(test)
        ok = not missing and run.returncode != 0 and failed
        wrong += not ok
        print(f"{'ok  ' if ok else 'WRONG'} the simulation: {name}")
        print("      " + ("its text is no longer in model/" if missing else
                          "the fidelity test fails: " + ", ".join(failed) if failed else
                          "the fidelity test passes"))
    with open(path, "w") as f:
        f.write(original)
    return wrong


def placed(changes, texts):
    """The file of SOURCES each change goes to, or None where a text stands
    in none: the first that holds it, or for a GENERIC text the file of the
    row's next change."""
    found = [None if old in GENERIC else next((n for n in SOURCES if old in texts[n]), False)
             for old, _ in changes]
    if False in found:
        return None
    following = next((f for f in reversed(found) if f), SOURCES[0])
    for i in reversed(range(len(found))):
        following = found[i] = found[i] or following
    return found


def main():
    args = sys.argv[1:]
    faults = args[args.index("--faults") + 1] if "--faults" in args else "2"
    sound_faults = args[args.index("--sound-faults") + 1] if "--sound-faults" in args else faults
    only = args[args.index("--only") + 1] if "--only" in args else ""
    jobs = ["--jobs", args[args.index("--jobs") + 1]] if "--jobs" in args else []
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = tempfile.mkdtemp(prefix="vorn-mutants-")
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=root, check=True,
                           capture_output=True, text=True).stdout.split()
    for f in files:
        os.makedirs(os.path.join(work, "src", os.path.dirname(f)), exist_ok=True)
        shutil.copy(os.path.join(root, f), os.path.join(work, "src", f))
    build = os.path.join(work, "build")
    subprocess.run(["cmake", "-S", os.path.join(work, "src"), "-B", build,
                    "-DBUILD_TESTING=ON"], check=True, capture_output=True)
    paths = {name: os.path.join(work, "src", "src", name) for name in SOURCES}
    originals = {name: open(path).read() for name, path in paths.items()}
    wrong = 0
    for name, changes, sound, *options in MUTANTS:
        if only not in name:
            continue
        texts = dict(originals)
        targets = placed(changes, texts)
        if targets is None:
            print(f"WRONG {name}: its text is no longer in src/")
            wrong += 1
            continue
        for (old, new), target in zip(changes, targets):
            texts[target] = texts[target].replace(old, new, 1)
        for target, text in texts.items():
            with open(paths[target], "w") as f:
                f.write(text)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1),
                        "--target", "vorn_explore"], check=True, capture_output=True)
        first = [] if sound or "--smallest" in args or name in PINNED else ["--first"]
        run = subprocess.run([os.path.join(build, "vorn_explore"), "--faults",
                              sound_faults if sound else faults, "--seed-file", os.devnull] + first + jobs +
                             (options[0] if options else []),
                             capture_output=True, text=True, cwd=work)
        lines = run.stdout.splitlines()
        summary = lines[0] if lines else run.stderr.strip()
        smallest = lines[1] if len(lines) > 1 else ""
        # A relay that keeps state from one run to the next (a static
        # variable, which relay_stateless rules out of the tool) behaves by
        # the cases run before: its two ways cannot be compared.
        stateful = any("static " in new and "static " not in old for old, new in changes)
        both = None if stateful else subprocess.run(
            [os.path.join(build, "vorn_explore"), "--behaviours"] + BEHAVIOURS_BOUND,
            capture_output=True, text=True, cwd=work)
        alike = stateful or (both.returncode == 0 and both.stdout.rstrip().endswith(": the same"))
        pinned = PINNED.get(name, [])
        printed = lines[1:1 + len(pinned)]
        ok = (run.returncode == 0) == sound and run.returncode in (0, 1) and alike and printed == pinned
        wrong += not ok
        print(f"{'ok  ' if ok else 'WRONG'} {name}\n      {summary}")
        if smallest:
            print(f"      {smallest}")
        if printed != pinned:
            print("      printed otherwise than pinned:\n        " + "\n        ".join(pinned))
        if stateful:
            print("      (its behaviours not compared both ways: it keeps state from one run to the next)")
        elif not alike:
            print("      " + "\n      ".join((both.stdout + both.stderr).strip().splitlines()))
    for name, text in originals.items():
        with open(paths[name], "w") as f:
            f.write(text)
    wrong += sim_faults(work, build, only)
    shutil.rmtree(work)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
