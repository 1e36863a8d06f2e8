#!/usr/bin/env bash
# The static build as the only file of a container, run by systemd-nspawn
# with its standard descriptors piped through (--console=pipe): it relays
# there as on the host; and, as the container's PID 1, it gets no signal
# whose action is the default, so a reader that quits is a "Broken pipe"
# report and the rest of the input is still read (status 0), where under
# a stub init (--as-pid2, as podman's --init) it dies of SIGPIPE as on the
# host.  Skips, saying why, where no container can be started here.
#   container_test.sh VORN
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=$1
if [[ $(id -u) -ne 0 ]]; then
	echo "SKIP: systemd-nspawn needs root" >&2
	exit 77
fi
needs container systemd-nspawn cmp head
root=$(mktemp -d /var/tmp/vorn-container.XXXXXX)
work=$(mktemp -d)
trap 'rm -rf "$root" "$work"' EXIT
# nspawn asks for the shape of an OS tree, which holds nothing but vorn.
mkdir "$root/usr" "$root/etc"
touch "$root/etc/os-release"
cp "$vorn" "$root/vorn"
head -c 5000000 /dev/urandom >"$work/in"

# in_container [--as-pid2] ARG ...: vorn ARG ... in the container, its
# stderr in $work/err without nspawn's own note on leaving its mount.
in_container() {
	local pid2=()
	[[ ${1:-} != --as-pid2 ]] || { pid2=(--as-pid2) && shift; }
	local status=0
	patiently 30 systemd-nspawn -q --register=no --keep-unit --console=pipe "${pid2[@]}" \
		-D "$root" /vorn "$@" 2>"$work/raw" || status=$?
	grep -v '^Attempted to remove disk file system under ' "$work/raw" >"$work/err" || true
	return "$status"
}

# Where nspawn cannot start a container, skip; but the same vorn must run
# in the same root by chroot, or it is vorn that is broken.
status=0
in_container </dev/null || status=$?
if ! grep -qx 'Error: No fds given' "$work/err"; then
	chroot "$root" /vorn </dev/null >"$work/chroot" 2>&1 || true
	if ! grep -qx 'Error: No fds given' "$work/chroot"; then
		echo "FAIL: $vorn does not run alone in a root, by nspawn or chroot: $(head -n 1 "$work/raw")" >&2
		exit 1
	fi
	echo "SKIP: systemd-nspawn starts no container here: $(head -n 1 "$work/raw")" >&2
	exit 77
fi

passed=0 failed=0
check() { # check WHAT STATUS WANT_STATUS WANT_ERR [FILE WANT_FILE]
	local what=$1 got=$2 want=$3 err=$4
	local said
	said=$(cat "$work/err")
	if [[ $got != "$want" || $said != "$err" ]] || { [[ -n ${5:-} ]] && ! cmp -s "$5" "$6"; }; then
		failed=$((failed + 1))
		echo "FAIL: $what: status $got (want $want), stderr '$said' (want '$err')$(
			[[ -z ${5:-} ]] || echo ", output $(stat -c %s "$5") bytes of $(stat -c %s "$6")")" >&2
	else
		passed=$((passed + 1))
	fi
}

status=0
in_container 1 <"$work/in" >"$work/out" || status=$?
check "relays through nspawn's pipes" "$status" 0 "" "$work/out" "$work/in"

# A reader that takes one byte and quits.
status=0
in_container 1 <"$work/in" | head -c 1 >/dev/null || status=${PIPESTATUS[0]}
check "as PID 1, a reader that quits" "$status" 0 "write - closing fd: Broken pipe"

status=0
in_container --as-pid2 1 <"$work/in" | head -c 1 >/dev/null || status=${PIPESTATUS[0]}
# nspawn says 255 for a payload that a signal ended.
check "under a stub init, a reader that quits" "$status" 255 ""

echo "container: $passed passed, $failed failed"
((failed == 0))
