#!/usr/bin/env bash
# Installs the build under a prefix and under DESTDIR, builds the Debian
# package, lints it, and runs what each of them holds.
#   install_test.sh BUILD_DIR VERSION [ARCHITECTURE]
# The package's architecture is the machine's own unless a cross build
# names the one it built for.
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
build=$1 version=$2 arch=${3:-$(dpkg --print-architecture)}
needs install_and_package cpack dpkg dpkg-deb dpkg-shlibdeps file man lintian readelf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
	local what=$1 out
	shift
	if out=$("$@" 2>&1); then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL: $what" >&2
		[[ -z $out ]] || head -n 20 <<<"$out" >&2
	fi
}
# The binary copies a line to standard output and ends with status 0,
# stalling for at most 10 s, or 2 once a check has failed.
relays() {
	local out
	out=$(echo "fan-out" | patiently $((failed ? 2 : 10)) "$1" 1) &&
		[[ $out == "fan-out" ]]
}
# grep reads the whole page: quitting at the first match would end man
# with a broken pipe, a failure under pipefail.
page_shows() { man -l "$1" | grep '^NAME' >/dev/null; }
# What the ELF header of a binary for Debian's ARCH says: its class, byte
# order, machine, and for ARM its float ABI, which tells armhf from armel.
elf_of() {
	case $1 in
	amd64) echo "ELF64 little X86-64" ;;
	i386) echo "ELF32 little 80386" ;;
	arm64) echo "ELF64 little AArch64" ;;
	armhf) echo "ELF32 little ARM hard-float" ;;
	armel) echo "ELF32 little ARM soft-float" ;;
	mipsel) echo "ELF32 little MIPS" ;;
	mips64el) echo "ELF64 little MIPS" ;;
	ppc64el) echo "ELF64 little PowerPC64" ;;
	riscv64) echo "ELF64 little RISC-V" ;;
	loong64) echo "ELF64 little LoongArch" ;;
	s390x) echo "ELF64 big S/390" ;;
	*) echo "unknown architecture $1" ;;
	esac
}
# Whether binary $2 is one for Debian's architecture $1.
built_for() {
	local header class data machine flags float=
	header=$(LC_ALL=C readelf -h "$2") || return 1
	class=$(sed -n 's/^ *Class: *//p' <<<"$header")
	data=$(sed -n 's/^ *Data: *//p' <<<"$header")
	machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
	flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
	case $machine in
	*X86-64*) machine=X86-64 ;; *80386*) machine=80386 ;; AArch64) ;;
	ARM) float=$(grep -o -e hard-float -e soft-float <<<"$flags") ;;
	*MIPS*) machine=MIPS ;; PowerPC64) ;; RISC-V) ;; LoongArch) ;; *S/390*) machine=S/390 ;;
	esac
	[[ $data == *little* ]] && data=little || data=big
	local got="$class $data $machine${float:+ $float}"
	[[ $got == "$(elf_of "$1")" ]] || { echo "built for $got, not $(elf_of "$1")" >&2; return 1; }
}

# A prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/vorn share/man/man1/vorn.1.gz share/doc/vorn/README.md \
	share/doc/vorn/changelog.gz share/doc/vorn/copyright; do
	check "prefix install has $f" test -f "$work/prefix/$f"
done
check "installed binary relays" relays "$work/prefix/bin/vorn"
check "installed page shows" page_shows "$work/prefix/share/man/man1/vorn.1.gz"

# Two installs under two prefixes, as the README's two commands make
# them, each removed by the uninstall script given its prefix.
cmake --install "$build" --prefix "$work/second" >/dev/null
cmake -DPREFIX="$work/prefix" -P "$build/uninstall.cmake" >/dev/null
check "uninstall leaves nothing under the first prefix" \
	test -z "$(find "$work/prefix" -type f)" -a ! -e "$work/prefix/share/doc/vorn"
check "uninstall of the first leaves the second whole" test -x "$work/second/bin/vorn"
cmake -DPREFIX="$work/second" -P "$build/uninstall.cmake" >/dev/null
check "uninstall leaves nothing under the second prefix" \
	test -z "$(find "$work/second" -type f)" -a ! -e "$work/second/share/doc/vorn"

# DESTDIR under a prefix of its own.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/vorn >/dev/null
check "DESTDIR install has the binary" test -x "$work/stage/opt/vorn/bin/vorn"
check "DESTDIR install has the page" test -f "$work/stage/opt/vorn/share/man/man1/vorn.1.gz"

# The Debian package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb')
info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
for field in "Package: vorn" "Version: $version" "Architecture: $arch" \
	"Section: utils" "Depends: libc6 (>= [0-9.]*)$" "Maintainer: .* <.*@.*>" "Description: copy one byte stream"; do
	check "package has '$field'" grep -q "^ $field" <<<"$info"
done
for f in ./usr/bin/vorn ./usr/share/man/man1/vorn.1.gz ./usr/share/doc/vorn/copyright \
	./usr/share/doc/vorn/changelog.gz ./usr/share/doc/vorn/README.md; do
	check "package holds $f" grep -q " $f\$" <<<"$contents"
done
# Lintian's errors and warnings, with its note about running as root left out.
lint=$(lintian "$deb" 2>&1 | grep -v 'root privileges is not recommended' || true)
check "lintian finds no error and no warning" test -z "$lint"
[[ -z $lint ]] || echo "$lint" >&2
dpkg -x "$deb" "$work/x"
check "packaged binary is one for $arch" built_for "$arch" "$work/x/usr/bin/vorn"
check "packaged binary relays" relays "$work/x/usr/bin/vorn"
check "packaged binary is stripped" bash -c "file '$work/x/usr/bin/vorn' | grep -q ', stripped'"
# The C library alone (and on some architectures its loader, named as
# needed too): not libgcc_s, which ARM's 64-bit division would otherwise
# come from, and whose package a board may not have.
needs_libc_alone() {
	local needed
	needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
	grep -qx 'libc\.so\.6' <<<"$needed" &&
		! grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+' <<<"$needed" >&2
}
check "packaged binary needs the C library alone" needs_libc_alone "$work/x/usr/bin/vorn"
check "packaged page shows" page_shows "$work/x/usr/share/man/man1/vorn.1.gz"

echo "install and package: $passed passed, $failed failed"
((failed == 0))
