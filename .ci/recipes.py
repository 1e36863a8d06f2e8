#!/usr/bin/env python3
"""The other distributions' recipes agree with the project: each names the
project's version, and the packages each names for the build and the tests
are those packaging/dependencies gives for it, no more and no fewer.

    python3 .ci/recipes.py [ROOT]

ROOT is the tree to read (the project's, by default).  Prints what
disagrees and exits 1, or says what it held and exits 0.
"""
import re
import shlex
import sys
from pathlib import Path

COLUMNS = ("debian", "rpm", "arch", "alpine")


def table(root):
    """Each column's packages, from packaging/dependencies."""
    named = {c: set() for c in COLUMNS}
    for line in (root / "packaging/dependencies").read_text().splitlines():
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != len(COLUMNS):
            sys.exit(f"packaging/dependencies: not {len(COLUMNS)} columns: {line}")
        for column, name in zip(COLUMNS, fields):
            if name != "-":
                named[column].add(name)
    return named


def shell_words(text, name):
    """The words of the shell assignment NAME=... or NAME=(...)."""
    found = re.search(rf"^{name}=(\([^)]*\)|\"[^\"]*\"|'[^']*'|\S+)", text, re.M)
    if not found:
        return None
    value = found.group(1)
    if value[0] == "(":
        return shlex.split(value[1:-1])
    return shlex.split(shlex.split(value)[0])


def recipes(root):
    """Each recipe's version and the packages it names."""
    rpm = (root / "packaging/vorn.spec").read_text()
    pkgbuild = (root / "packaging/PKGBUILD").read_text()
    apkbuild = (root / "packaging/APKBUILD").read_text()
    debian = (root / "tests/install-deps.sh").read_text()
    found = re.search(r"^packages=\(([^)]*)\)", debian, re.M)
    debian_packages = {w for w in shlex.split(found.group(1)) if not w.startswith("$")}
    rpm_version = re.search(r"^Version:\s*(\S+)", rpm, re.M)
    return {
        "debian": (None, debian_packages),
        "rpm": (rpm_version and rpm_version.group(1),
                {m.split()[0] for m in re.findall(r"^BuildRequires:\s*(.+)$", rpm, re.M)}),
        "arch": ((shell_words(pkgbuild, "pkgver") or [None])[0],
                 set((shell_words(pkgbuild, "makedepends") or [])
                     + (shell_words(pkgbuild, "checkdepends") or []))),
        "alpine": ((shell_words(apkbuild, "pkgver") or [None])[0],
                   set((shell_words(apkbuild, "makedepends") or [])
                       + (shell_words(apkbuild, "checkdepends") or []))),
    }


def versions(root):
    """The project's version, and every other place that names it."""
    cmake = (root / "CMakeLists.txt").read_text()
    project = re.search(r"project\(vorn VERSION (\S+)", cmake).group(1)
    changelog = (root / "debian/changelog").read_text().splitlines()[0]
    debian = re.match(r"vorn \(([^-)]+)", changelog)
    said = {"debian/changelog": debian and debian.group(1)}
    # The tarball each recipe's comment tells a packager to make.
    for recipe in ("vorn.spec", "PKGBUILD", "APKBUILD"):
        for named in re.findall(r"vorn-(\d+\.\d+\.\d+)\.tar", (root / "packaging" / recipe).read_text()):
            said[f"packaging/{recipe}'s tarball"] = named
    return project, said


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    named = table(root)
    project, said = versions(root)
    wrong = []
    for column, (version, packages) in recipes(root).items():
        if column != "debian":
            said[f"the {column} recipe"] = version
        for p in sorted(named[column] - packages):
            wrong.append(f"the {column} list lacks {p}, which packaging/dependencies gives")
        for p in sorted(packages - named[column]):
            wrong.append(f"the {column} list names {p}, which packaging/dependencies does not give")
    for where, version in said.items():
        if version != project:
            wrong.append(f"{where} names version {version}, not the project's {project}")
    for line in wrong:
        print(f"recipes: {line}", file=sys.stderr)
    if wrong:
        return 1
    print(f"recipes: version {project} in {len(said)} places; "
          f"{', '.join(f'{len(named[c])} {c}' for c in COLUMNS)} packages as packaging/dependencies gives")
    return 0


if __name__ == "__main__":
    sys.exit(main())
