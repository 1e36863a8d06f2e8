#!/usr/bin/env bash
# Installs the Debian packages that building and running the tests need,
# and any more named as arguments, when they are missing: as root
# directly, through sudo otherwise.
#   tests/install-deps.sh [PACKAGE ...]
set -euo pipefail
packages=(cmake g++ make libgtest-dev valgrind strace man-db groff-base mandoc
	binutils dpkg-dev file lintian python3 libfuse3-dev pkgconf "$@")
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "installing: ${missing[*]}" >&2
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
	apt-get install -y -q --no-install-recommends "${missing[@]}"
