#!/usr/bin/env bash
# The static build relays when it is the only file in an empty root, as
# in a FROM scratch container: no C library, no /dev, no /proc.  Given a
# strip command and a size, also that it is smaller than that stripped.
#   static_test.sh VORN [STRIP BYTES]
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=$1 strip=${2:-} most=${3:-}
if ! file "$vorn" | grep -q -e 'static-pie linked' -e 'statically linked'; then
	echo "FAIL: $vorn is not statically linked: $(file -b "$vorn")" >&2
	exit 1
fi
if [[ -n $strip ]]; then
	stripped=$(mktemp)
	"$strip" -o "$stripped" "$vorn"
	size=$(stat -c %s "$stripped")
	rm -f "$stripped"
	if ((size >= most)); then
		echo "FAIL: $vorn is $size bytes stripped, not under $most" >&2
		exit 1
	fi
	echo "static build: $(stat -c %s "$vorn") bytes, $size stripped (under $most)"
fi
if [[ $(id -u) -ne 0 ]]; then
	echo "SKIP: making an empty root to run it in needs root (chroot)" >&2
	exit 77
fi
root=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$root" "$out"' EXIT
cp "$vorn" "$root/vorn"
status=0
got=$(echo 'hello, empty root' | patiently 10 chroot "$root" /vorn 1 3 3>"$out") || status=$?
if [[ $status -ne 0 || $got != 'hello, empty root' || $(cat "$out") != 'hello, empty root' ]]; then
	echo "FAIL: from an empty root, status $status, stdout got '$got' and descriptor 3 got '$(cat "$out")'" >&2
	exit 1
fi
echo "static build in an empty root: 1 passed, 0 failed"
