#!/usr/bin/env python3
"""Checks that the explorer catches the faults it must: builds it with each
of the faults below written into a copy of src/relay.cpp, runs it, and
prints what it found.  One sound rewrite (a wait that ends at EINTR) must
pass, over the whole bound; a fault's exploration stops at its first
counterexample.  Exits non-zero if a fault passes or the rewrite fails.

    model/mutants.py [--faults F] [--jobs J]
"""
import os
import shutil
import subprocess
import sys
import tempfile

# name, text in src/relay.cpp, its replacement, whether it must pass
MUTANTS = [
    ("a short socket write dropped",
     "return fstat(fd, &st) == -1 || S_ISREG(st.st_mode);",
     "return fstat(fd, &st) == -1 || S_ISREG(st.st_mode) || true;", False),
    ("EINTR on a write drops the output",
     "\t\t\tif (errno == EINTR)\n\t\t\t\tcontinue;\n\t\t\tif (!would_block() || wait_ready(fd, POLLOUT) == -1)",
     "\t\t\tif (!would_block() || wait_ready(fd, POLLOUT) == -1)", False),
    ("the final close loop deleted",
     "\tfor (int fd : table)\n\t\tif (fd != -1)\n\t\t\tclose_output(fd);\n", "", False),
    ("the entry not set to -1",
     "\tentry = -1;\n", "", False),
    ("the placeholder test widened to fd < 0",
     "if (fd == -1)\n\t\t\t\tcontinue;", "if (fd < 0)\n\t\t\t\tcontinue;", False),
    ("POLLERR fails a wait with a stale EAGAIN",
     "\t\tif (errno != EINTR)\n\t\t\treturn -1;\n\treturn 0;",
     "\t\tif (errno != EINTR)\n\t\t\treturn -1;\n\treturn (p.revents & POLLERR) != 0 ? -1 : 0;", False),
    ("a failed fstat taken as not a file",
     "return fstat(fd, &st) == -1 || S_ISREG(st.st_mode);",
     "return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);", False),
    ("a write failing with EPIPE repeated forever",
     "\t\t\tif (errno == EINTR)\n\t\t\t\tcontinue;\n\t\t\tif (!would_block() || wait_ready(fd, POLLOUT) == -1)",
     "\t\t\tif (errno == EINTR || errno == EPIPE)\n\t\t\t\tcontinue;\n"
     "\t\t\tif (!would_block() || wait_ready(fd, POLLOUT) == -1)", False),
    ("fstat after every write",
     "\t\tdone += n;\n",
     "\t\tdone += n;\n\t\tbool stops = stops_when_short(fd);\n"
     "\t\tif (done < size && done == static_cast<size_t>(n) && stops)\n"
     "\t\t\treturn static_cast<ssize_t>(done);\n", False),
    ("the input's wait asks for POLLIN | POLLOUT",
     "wait_ready(fd, POLLIN)", "wait_ready(fd, POLLIN | POLLOUT)", False),
    ("an output's wait asks for POLLOUT | POLLIN",
     "wait_ready(fd, POLLOUT)", "wait_ready(fd, POLLOUT | POLLIN)", False),
    ("a poll of an output just closed",
     "\tif (!is_input)\n\t\tclose_output(entry);\n",
     "\tif (!is_input) {\n\t\tclose_output(entry);\n"
     "\t\tpollfd p = {entry, POLLOUT, 0};\n\t\tpoll(&p, 1, 0);\n\t}\n", False),
    ("an output waited for with no time-out",
     "events == POLLOUT ? output_recheck_ms : -1", "-1", False),
    ("a failed close not reported",
     "\tif (close(fd) == -1 && errno != EBADF)\n\t\tperror(\"close\");",
     "\tclose(fd);", False),
    ("a close failing with EBADF reported",
     "\tif (close(fd) == -1 && errno != EBADF)", "\tif (close(fd) == -1)", False),
    ("sound: an interrupted poll ends the wait, the call is repeated",
     "\twhile (poll(&p, 1, timeout_ms) == -1)\n\t\tif (errno != EINTR)\n\t\t\treturn -1;\n\treturn 0;",
     "\tif (poll(&p, 1, timeout_ms) == -1 && errno != EINTR)\n\t\treturn -1;\n\treturn 0;", True),
]


def main():
    args = sys.argv[1:]
    faults = args[args.index("--faults") + 1] if "--faults" in args else "2"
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
    relay = os.path.join(work, "src", "src", "relay.cpp")
    original = open(relay).read()
    wrong = 0
    for name, old, new, sound in MUTANTS:
        if original.count(old) < 1:
            print(f"{name}: its text is no longer in src/relay.cpp")
            wrong += 1
            continue
        with open(relay, "w") as f:
            f.write(original.replace(old, new, 1))
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1),
                        "--target", "vorn_explore"], check=True, capture_output=True)
        first = [] if sound else ["--first"]
        run = subprocess.run([os.path.join(build, "vorn_explore"), "--faults",
                              faults, "--seed-file", os.devnull] + first + jobs,
                             capture_output=True, text=True, cwd=work)
        lines = run.stdout.splitlines()
        summary = lines[0] if lines else run.stderr.strip()
        smallest = lines[1] if len(lines) > 1 else ""
        ok = (run.returncode == 0) == sound and run.returncode in (0, 1)
        wrong += not ok
        print(f"{'ok  ' if ok else 'WRONG'} {name}\n      {summary}")
        if smallest:
            print(f"      {smallest}")
    shutil.rmtree(work)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
