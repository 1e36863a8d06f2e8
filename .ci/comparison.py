#!/usr/bin/env python3
"""docs/comparison.md's table for this release's tee is what bench/compare.sh
measured: the same scenarios, and in each the same cells, but for the
numbers of a cell marked "(varies with timing)", which may be any.

    bash bench/compare.sh build/vorn | python3 .ci/comparison.py [DOC]

DOC is docs/comparison.md by default.  Its table for tee X is the one under
a heading that ends "tee X".  Prints each cell that differs, and exits 1,
or says how many rows agreed and exits 0.
"""
import re
import sys
from pathlib import Path

VARIES = "(varies with timing)"


def rows(lines):
    """A table's rows by scenario, each a list of its other cells."""
    found = {}
    for line in lines:
        if not line.startswith("| ") or line.startswith("| scenario |"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        found[cells[0]] = cells[1:]
    return found


def doc_table(doc, version):
    """The rows of the doc's table under its heading for tee `version`."""
    lines = doc.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("#") and line.rstrip().endswith(f"tee {version}"):
            table = []
            for after in lines[i + 1:]:
                if after.startswith("#"):
                    break
                table.append(after)
            return rows(table)
    return None


def agrees(want, got):
    """Whether measured cell `got` is what the doc's cell `want` says."""
    if VARIES not in want:
        return want == got
    pattern = re.escape(want.replace(VARIES, "").strip())
    pattern = re.sub(r"\d+", r"\\d+", pattern)
    return re.fullmatch(pattern, got) is not None


def main():
    doc = Path(sys.argv[1] if len(sys.argv) > 1 else "docs/comparison.md").read_text()
    measured = sys.stdin.read().splitlines()
    version = next((m.group(1) for line in measured
                    for m in [re.search(r"tee \(GNU coreutils\) ([0-9.]+)\.$", line)] if m), None)
    if version is None:
        print("comparison: no tee version in bench/compare.sh's output", file=sys.stderr)
        return 1
    want = doc_table(doc, version)
    if want is None:
        print(f"comparison: docs/comparison.md has no table for tee {version}", file=sys.stderr)
        return 1
    got = rows(measured)
    wrong = [f"'{s}' is in the doc's table, not measured" for s in want if s not in got]
    wrong += [f"'{s}' was measured, not in the doc's table" for s in got if s not in want]
    columns = ("vorn", "tee /dev/fd/N", "tee's own option, or cat")
    for scenario in (s for s in want if s in got):
        for column, w, g in zip(columns, want[scenario], got[scenario]):
            if not agrees(w, g):
                wrong.append(f"'{scenario}', {column}: the doc says '{w}', measured '{g}'")
    for line in wrong:
        print(f"comparison: tee {version}: {line}", file=sys.stderr)
    if wrong:
        return 1
    print(f"comparison: tee {version}: all {len(want)} rows of docs/comparison.md as measured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
