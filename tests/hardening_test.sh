#!/usr/bin/env bash
# The hardening a distribution's package must carry, in the binary itself:
# a build that lost the stack protector, PIE, RELRO or immediate binding
# passes every other test.  Read with readelf alone, which every
# distribution's binutils has, as a packager's own check reads it:
# - PIE: an executable of type DYN flagged PIE;
# - RELRO and immediate binding: a GNU_RELRO segment and BIND_NOW, so that
#   the whole GOT is read-only once the loader is done;
# - the stack protector: the tool calls __stack_chk_fail (its relay's
#   buffer is an array, which -fstack-protector-strong guards);
# - branch protection, on AArch64 alone, where it is asked for: BTI and
#   PAC in the property note of a probe built with the tool's flags (the
#   linker marks the binary only where every start file of the C library
#   is marked too, which Debian 12's are not).
# x86's control-flow protection is not judged: it shows only where every
# object linked carries its property, and Debian's C library start files
# carry none.  Fortified calls are not judged in the tool, whose calls
# have sizes the compiler proves within their buffers, so whether one
# checking call is left depends on the compiler's version; that the tool's
# flags fortify is shown instead by a probe built with them, which must
# call __read_chk wherever the same probe built to be fortified does
# (clang fortifies read only with glibc 2.40 and later).
#   hardening_test.sh VORN PROCESSOR NM PROBE_OBJECT FORTIFIED_PROBE_OBJECT
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} processor=$2 nm=$3 probe=$4 able=$5
needs hardening readelf
# A static binary (the static or the musl build, through VORN_BINARY)
# carries the stack protector's and the C library's code inside and
# imports nothing to judge it by.
headers=$(readelf -lW "$vorn")
if [[ $headers != *INTERP* ]]; then
	echo "SKIP: $vorn is static: its hardening is judged by what a dynamic binary imports"
	exit 77
fi
type=$(readelf -hW "$vorn" | sed -n 's/^ *Type: *//p')
dynamic=$(readelf -dW "$vorn")
imports=$(readelf --dyn-syms -W "$vorn")
lost=()
[[ $type == DYN* && $dynamic =~ FLAGS_1.*Flags:.*PIE ]] || lost+=("PIE (type $type)")
[[ $headers == *GNU_RELRO* ]] || lost+=("RELRO (no GNU_RELRO segment)")
[[ $dynamic =~ \(FLAGS\).*BIND_NOW || $dynamic =~ FLAGS_1.*Flags:.*NOW ]] ||
	lost+=("immediate binding (no BIND_NOW)")
[[ $imports =~ UND\ +__stack_chk_fail ]] || lost+=("the stack protector (no __stack_chk_fail)")
if [[ $processor == aarch64 || $processor == arm64 ]]; then
	[[ $(readelf -nW "$probe") =~ AArch64\ feature:.*BTI.*PAC ]] ||
		lost+=("branch protection (no BTI and PAC in its flags' probe)")
fi
if ((${#lost[@]})); then
	for what in "${lost[@]}"; do echo "FAIL: $vorn lacks $what" >&2; done
	exit 1
fi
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
echo "hardening: 1 passed, 0 failed (PIE, RELRO, BIND_NOW, stack protector; fortified $fortified)"
