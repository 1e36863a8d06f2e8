#!/usr/bin/env python3
"""Every place that lists Debian's architectures agrees with the one list,
tests/architectures.sh: its toolchain files, tests/install_test.sh's ELF
headers, docs/platforms.md's table, CONTRIBUTING's lists for `tests/cross.sh all`,
debian/control's valgrind list and the PKGBUILD's arch.

    python3 .ci/architectures.py [ROOT]

Prints what disagrees and exits 1, or says what it held and exits 0.
"""
import re
import sys
from pathlib import Path

SUITES = {"bookworm": "Debian 12", "trixie": "Debian 13", "sid": "unstable"}
# Arch Linux's names for the architectures its ports build.
ARCH_LINUX = {"x86_64": "amd64", "aarch64": "arm64", "i686": "i386", "armv7h": "armhf",
              "riscv64": "riscv64", "loong64": "loong64"}
# The files in cmake/ that are not an architecture's toolchain file.
NOT_TOOLCHAINS = {"musl", "debian-cross", "cpack-checks"}


def lists(root):
    """Each suite's release architectures but amd64, from tests/architectures.sh."""
    text = (root / "tests/architectures.sh").read_text()
    found = {}
    for names, listed in re.findall(r"^\s*([a-z |]+)\) echo ([a-z0-9 ]+) ;;$", text, re.M):
        for suite in names.split("|"):
            found[suite.strip()] = listed.split()
    return found


def readme_table(root):
    """docs/platforms.md's architecture table: each architecture's cells by release."""
    rows = {}
    for line in (root / "docs/platforms.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 5 or not line.startswith("| ") or cells[0] == "architecture":
            continue
        for name in cells[0].split(", "):
            if re.fullmatch(r"[a-z0-9]+", name):
                rows[name] = dict(zip(SUITES, cells[2:]))
    return rows


def contributing_all(root):
    """CONTRIBUTING's lists of what `tests/cross.sh all` proves, by release."""
    text = " ".join((root / "CONTRIBUTING.md").read_text().split())
    found = re.search(r"`all` is, for Debian 12, ([a-z0-9 ]+); for Debian 13, ([a-z0-9 ]+); "
                      r"for unstable \(and forky\), ([a-z0-9 ]+)\.", text)
    return dict(zip(SUITES, (g.split() for g in found.groups()))) if found else None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    wrong = []
    listed = lists(root)
    every = {"amd64"} | {a for s in SUITES for a in listed.get(s, [])}
    for suite in SUITES:
        if suite not in listed:
            wrong.append(f"tests/architectures.sh lists nothing for {suite}")
    toolchains = {p.stem for p in (root / "cmake").glob("*.cmake")} - NOT_TOOLCHAINS
    for a in sorted(every - {"amd64"} - toolchains):
        wrong.append(f"{a} has no cmake/{a}.cmake")
    for a in sorted(toolchains - every):
        wrong.append(f"cmake/{a}.cmake is for no listed architecture")
    install = (root / "tests/install_test.sh").read_text()
    headers = set(re.findall(r"^\t([a-z0-9]+)\) echo \"ELF", install, re.M))
    for a in sorted(every ^ headers):
        wrong.append(f"tests/install_test.sh's ELF headers {'lack' if a in every else 'name'} {a}")
    table = readme_table(root)
    for a in sorted(every ^ set(table)):
        wrong.append(f"docs/platforms.md's architecture table {'lacks' if a in every else 'names'} {a}")
    for a, cells in table.items():
        for suite, cell in cells.items():
            built = a == "amd64" or a in listed.get(suite, [])
            if built != cell.startswith("yes"):
                wrong.append(f"docs/platforms.md's table says '{cell}' for {a} on {SUITES[suite]}")
    said = contributing_all(root)
    if said is None:
        wrong.append("CONTRIBUTING no longer says what `all` is for each release")
    else:
        for suite, names in said.items():
            if names != listed.get(suite):
                wrong.append(f"CONTRIBUTING's `all` for {SUITES[suite]} is {' '.join(names)}, "
                             f"not {' '.join(listed.get(suite, []))}")
    control = (root / "debian/control").read_text()
    valgrind = re.search(r"valgrind \[([a-z0-9 ]+)\]", control)
    for a in sorted(set(valgrind.group(1).split()) - every if valgrind else {"(none)"}):
        wrong.append(f"debian/control's valgrind list names {a}, no listed architecture")
    pkgbuild = (root / "packaging/PKGBUILD").read_text()
    for a in re.search(r"^arch=\(([^)]*)\)", pkgbuild, re.M).group(1).replace("'", "").split():
        if ARCH_LINUX.get(a) not in every:
            wrong.append(f"the PKGBUILD's arch {a} is no listed architecture")
    for line in wrong:
        print(f"architectures: {line}", file=sys.stderr)
    if wrong:
        return 1
    print(f"architectures: {len(every)} in tests/architectures.sh, as every other list has them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
