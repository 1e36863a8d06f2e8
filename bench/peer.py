#!/usr/bin/env python3
"""The far end of a descriptor that a shell cannot make, for bench/compare.sh.

    peer.py MODE INPUT COMMAND [ARG ...]

Runs COMMAND with descriptor 3 (or 0, for nbinput) wired to one end of a
socket or pipe, plays the other end itself, and prints on one line what
that end saw, against the file INPUT, and the command's exit status:

    unix       an AF_UNIX stream socket pair
    seqpacket  an AF_UNIX SOCK_SEQPACKET pair: also the record sizes seen
    tcp        a loopback TCP listener; COMMAND connects to it itself,
               through the port in $PORT
    nbpipe     a pipe whose writing end is non-blocking, read slowly
    nbinput    a non-blocking pipe as descriptor 0, written in pieces with
               pauses
    nbready    the same, with the first piece in the pipe before COMMAND
               starts
    nbsocket   an AF_UNIX stream socket pair whose end at 3 is
               non-blocking, read slowly from half a second on
    stopped    an AF_UNIX stream socket pair whose end at 3 has a send
               time-out; once COMMAND is blocked writing to it, its
               session is stopped (SIGSTOP) and continued, then read

A status above 128 is written as 128 plus the signal's name.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import time


def describe(got, want):
    if got == want:
        return f"all {len(want)} bytes"
    return f"{len(got)} of {len(want)} bytes" + ("" if want.startswith(got) else ", damaged")


def status(code):
    if code > 128:
        return f"128 + {signal.Signals(code - 128).name}"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return str(code)


def read_slowly(fd):
    got = b""
    while data := os.read(fd, 1024):
        got += data
        time.sleep(0.0005)
    return got


def collect(sock):
    got, sizes = b"", []
    while True:
        data = sock.recv(65536)
        if not data:
            return got, sizes
        got += data
        sizes.append(len(data))


def main():
    mode, path, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
    want = open(path, "rb").read()
    kind = {"unix": socket.SOCK_STREAM, "seqpacket": socket.SOCK_SEQPACKET}
    if mode in kind:
        ours, theirs = socket.socketpair(socket.AF_UNIX, kind[mode])
        child = subprocess.Popen(cmd, pass_fds=[3], preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
        theirs.close()
        got, sizes = collect(ours)
        summary = describe(got, want)
        if mode == "seqpacket" and sizes:
            summary += f" in {len(sizes)} records of at most {max(sizes)}"
    elif mode == "tcp":
        listener = socket.create_server(("127.0.0.1", 0))
        env = dict(os.environ, PORT=str(listener.getsockname()[1]))
        child = subprocess.Popen(cmd, env=env)
        listener.settimeout(10)
        try:
            conn, _ = listener.accept()
            got, _ = collect(conn)
            summary = describe(got, want)
        except socket.timeout:
            summary = "no connection"
    elif mode == "nbpipe":
        r, w = os.pipe()
        os.set_blocking(w, False)
        child = subprocess.Popen(cmd, pass_fds=[3], preexec_fn=lambda: os.dup2(w, 3))
        os.close(w)
        summary = describe(read_slowly(r), want)
    elif mode == "nbsocket":
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        theirs.setblocking(False)
        child = subprocess.Popen(cmd, pass_fds=[3], preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
        theirs.close()
        time.sleep(0.5)  # a reader that comes late finds the socket full
        summary = describe(read_slowly(ours.fileno()), want)
    elif mode == "stopped":
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 10, 0))
        child = subprocess.Popen(cmd, pass_fds=[3], start_new_session=True,
                                 preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
        theirs.close()
        time.sleep(0.5)  # until the socket is full and the writer blocked
        os.killpg(child.pid, signal.SIGSTOP)
        time.sleep(0.2)
        os.killpg(child.pid, signal.SIGCONT)
        got, _ = collect(ours)
        summary = describe(got, want)
    elif mode in ("nbinput", "nbready"):
        r, w = os.pipe()
        os.set_blocking(r, False)
        piece = len(want) // 4 or 1
        first = piece if mode == "nbready" else 0
        os.write(w, want[:first])
        child = subprocess.Popen(cmd, stdin=r)
        os.close(r)
        try:
            for at in range(first, len(want), piece):
                time.sleep(0.1)
                os.write(w, want[at:at + piece])
        except BrokenPipeError:
            pass
        os.close(w)
        summary = "fed in pieces"
    else:
        sys.exit(f"peer.py: unknown mode {mode}")
    print(f"{summary}; status {status(child.wait())}")


main()
