#!/usr/bin/env python3
"""Prints every test that skipped, with its reason, from the JUnit files
that ctest --output-junit wrote: a GoogleTest row's GTEST_SKIP message,
or a shell test's "SKIP: " line.

    .ci/skips.py BUILD/junit.xml ...
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def reason(out):
    if ": Skipped\n" in out:
        return out.split(": Skipped\n", 1)[1].split("\n[  SKIPPED ]", 1)[0].strip().replace("\n", " ")
    lines = [line for line in out.splitlines() if line.startswith("SKIP: ")]
    return lines[0][len("SKIP: "):] if lines else "(no reason given)"


def main():
    skipped = 0
    for path in sys.argv[1:]:
        if not os.path.exists(path):
            continue
        build = os.path.basename(os.path.dirname(os.path.abspath(path)))
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            if case.find("skipped") is None:
                continue
            out = case.findtext("system-out") or ""
            name = case.get("name", "").split("  # ")[0]
            print(f"{build}: {name}: {reason(out)}")
            skipped += 1
    print(f"{skipped} test{'' if skipped == 1 else 's'} skipped")


if __name__ == "__main__":
    main()
