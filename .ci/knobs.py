#!/usr/bin/env python3
"""CONTRIBUTING's table of knobs names every option and environment
variable that the build, the tests and the scripts read, and nothing else.

    python3 .ci/knobs.py [ROOT]

The knobs read: CMakeLists.txt's options and cache entries and the
environment it reads; the variables the toolchain files are given with
-D; the VORN_ variables the C and C++ sources getenv; and those the
shell scripts read with a default (${VORN_X:-...}).  Prints what differs
and exits 1, or says what it held and exits 0.
"""
import re
import sys
from pathlib import Path


def read_knobs(root):
    """Where each knob is read, by name."""
    found = {}

    def add(name, where):
        found.setdefault(name, where)

    cmake = (root / "CMakeLists.txt").read_text()
    for name in re.findall(r"^\s*option\((\w+)", cmake, re.M):
        add(name, "an option in CMakeLists.txt")
    for name in re.findall(r"^\s*set\((VORN_\w+) [^)]*\bCACHE\b", cmake, re.M | re.S):
        add(name, "a cache entry in CMakeLists.txt")
    for name in re.findall(r"\$ENV\{(VORN_\w+)\}|\$(VORN_\w+)", cmake):
        add(name[0] or name[1], "the environment CMakeLists.txt or its tests' commands read")
    for path in sorted((root / "cmake").glob("*.cmake")):
        for name in re.findall(r"-D(VORN_\w+)=", path.read_text()):
            add(name, f"a -D of {path.relative_to(root)}")
    for pattern in ("src/*.cpp", "tests/*.cpp", "tests/*.c", "model/*.cpp", "testlib/*", "fuzz/*.cpp"):
        for path in sorted(root.glob(pattern)):
            for name in re.findall(r'getenv\("(VORN_\w+)"\)', path.read_text()):
                add(name, f"a getenv of {path.relative_to(root)}")
    scripts = [*root.glob("tests/*.sh"), *root.glob("packaging/*.sh"), *root.glob("bench/*.sh"),
               root / ".ci/run", root / ".ci/release", root / "debian/rules",
               root / "packaging/vorn.spec", root / "packaging/PKGBUILD"]
    for path in sorted(scripts):
        for name in re.findall(r"\$\{(VORN_\w+):[-+]", path.read_text()):
            add(name, f"{path.relative_to(root)}")
    return found


def table_knobs(root):
    """The knobs CONTRIBUTING's table names, in its first column."""
    text = (root / "CONTRIBUTING.md").read_text()
    part = text.split("\n## Knobs\n", 1)
    if len(part) < 2:
        return None
    names = set()
    for line in part[1].split("\n## ", 1)[0].splitlines():
        cells = line.split("|")
        if len(cells) > 2 and "`" in cells[1]:
            names.update(re.findall(r"`(\w+)`", cells[1]))
    return names


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    read = read_knobs(root)
    named = table_knobs(root)
    if named is None:
        print("knobs: CONTRIBUTING has no Knobs section", file=sys.stderr)
        return 1
    wrong = [f"CONTRIBUTING's knobs lack {n}, read by {read[n]}" for n in sorted(set(read) - named)]
    wrong += [f"CONTRIBUTING's knobs name {n}, which nothing reads" for n in sorted(named - set(read))]
    for line in wrong:
        print(f"knobs: {line}", file=sys.stderr)
    if wrong:
        return 1
    print(f"knobs: {len(named)} in CONTRIBUTING's table, each read, and none read but those")
    return 0


if __name__ == "__main__":
    sys.exit(main())
