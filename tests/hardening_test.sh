#!/usr/bin/env bash
# The hardening a Debian package must carry, in the binary itself: a build
# that lost the stack protector, PIE, RELRO or immediate binding passes
# every other test.  hardening-check's other checks are turned off where
# they cannot pass, each for its reason:
# - control-flow protection: x86's CET shows only where every object linked
#   carries its property, and Debian's C library start files carry none;
# - branch protection (hardening-check knows it from Debian 13 on): it is
#   AArch64's BTI and PAC, asked for there alone;
# - fortified calls: the tool's calls have sizes the compiler proves within
#   their buffers, so whether one checking call is left depends on the
#   compiler's version; that the tool's flags fortify is shown instead by a
#   probe built with them, which must call __read_chk wherever the same
#   probe built to be fortified does (clang fortifies read only with
#   glibc 2.40 and later).
#   hardening_test.sh VORN PROCESSOR NM PROBE_OBJECT FORTIFIED_PROBE_OBJECT
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} processor=$2 nm=$3 probe=$4 able=$5
needs hardening hardening-check readelf
# hardening-check judges a dynamic binary by what it imports; a static one
# (the static or the musl build, through VORN_BINARY) carries the stack
# protector's and the C library's code inside, which it cannot tell apart.
headers=$(readelf -l "$vorn" 2>/dev/null || true)
if [[ $headers != *INTERP* ]]; then
	echo "SKIP: $vorn is static: hardening-check judges a dynamic binary by its imports"
	exit 77
fi
options=(--nocfprotection --nofortify)
help=$(hardening-check --help 2>&1 || true)
if [[ $help == *--nobranchprotection* && $processor != aarch64 && $processor != arm64 ]]; then
	options+=(--nobranchprotection)
fi
hardening-check "${options[@]}" "$vorn"
# grep reads all of nm's list, which quitting early would cut short.
calls_read_chk() { "$nm" -u "$1" | grep -w __read_chk >/dev/null; }
if ! calls_read_chk "$able"; then
	fortified="not shown: this compiler and C library do not fortify read"
elif calls_read_chk "$probe"; then
	fortified="yes: the probe calls __read_chk"
else
	echo "FAIL: the tool's flags do not fortify: the probe calls no __read_chk" >&2
	exit 1
fi
echo "hardening: 1 passed, 0 failed (${options[*]}; fortified $fortified)"
