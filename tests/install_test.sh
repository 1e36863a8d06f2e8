#!/usr/bin/env bash
# Installs the build under a prefix and under DESTDIR, builds the Debian
# package, and runs what each of them holds.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
	local what=$1
	shift
	if "$@" >/dev/null 2>&1; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL: $what" >&2
	fi
}
relays() { [[ $(echo "fan-out" | "$1" 1) == "fan-out" ]]; }
page_shows() { man -l "$1" | grep -q '^NAME'; }

# A prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/vorn share/man/man1/vorn.1 share/doc/vorn/README.md share/doc/vorn/copyright; do
	check "prefix install has $f" test -f "$work/prefix/$f"
done
check "installed binary relays" relays "$work/prefix/bin/vorn"
check "installed page shows" page_shows "$work/prefix/share/man/man1/vorn.1"

# DESTDIR under a prefix of its own.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/vorn >/dev/null
check "DESTDIR install has the binary" test -x "$work/stage/opt/vorn/bin/vorn"
check "DESTDIR install has the page" test -f "$work/stage/opt/vorn/share/man/man1/vorn.1"

# The Debian package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null
deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb')
info=$(dpkg-deb -I "$deb")
contents=$(dpkg-deb -c "$deb")
for field in "Package: vorn" "Version: $version" "Architecture: $(dpkg --print-architecture)" \
	"Section: utils" "Depends: libc6" "Description: copy one byte stream"; do
	check "package has '$field'" grep -q "^ $field" <<<"$info"
done
for f in ./usr/bin/vorn ./usr/share/man/man1/vorn.1 ./usr/share/doc/vorn/copyright ./usr/share/doc/vorn/README.md; do
	check "package holds $f" grep -q " $f\$" <<<"$contents"
done
dpkg -x "$deb" "$work/x"
check "packaged binary relays" relays "$work/x/usr/bin/vorn"
check "packaged page shows" page_shows "$work/x/usr/share/man/man1/vorn.1"

echo "install and package: $passed passed, $failed failed"
((failed == 0))
