#!/usr/bin/env bash
# Runs COMMAND in a clone of this tree's committed HEAD inside a fresh
# Debian system of SUITE (bookworm, trixie, forky or sid), one that holds
# only what a new machine has: g++, cmake, GoogleTest, the clang tools,
# gdb, valgrind, git, make and python3.
#
#   tests/fresh-system.sh SUITE 'COMMAND'        (as root: chroot, mounts)
#
# The system is made once per suite from the first mirror this machine's
# own apt sources name (debootstrap, about a minute) and kept under
# /var/tmp/vorn-fresh; every run starts from it unchanged, on an overlay
# (or a copy where overlays cannot be mounted), so nothing one run
# installs is seen by the next.  A suite's index past its Valid-Until date
# is accepted.  COMMAND runs with a clean environment, in the clone.
set -euo pipefail
usage="usage: tests/fresh-system.sh SUITE 'COMMAND'"
(($# == 2)) || { echo "$usage" >&2; exit 2; }
suite=$1 command=$2
[[ $suite =~ ^(bookworm|trixie|forky|sid)$ ]] ||
	{ echo "tests/fresh-system.sh: no such suite here: '$suite' (bookworm, trixie, forky, sid)" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "tests/fresh-system.sh: run it as root (chroot, mounts)" >&2; exit 2; }
tree=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
cache=/var/tmp/vorn-fresh/$suite
base=$cache/base
packages=(g++ cmake libgtest-dev libgmock-dev clang-format clang-tidy cppcheck gdb valgrind
	git make python3 ca-certificates)

# The first mirror this machine's apt sources name, in either format.
mirror() {
	grep -h -m1 -oE '^(URIs:[[:space:]]*|deb[[:space:]]+)(\[[^]]*\][[:space:]]+)?[^[:space:]]+' \
		/etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
		head -n 1 | awk '{print $NF}' || true
}

make_base() {
	local from
	from=$(mirror)
	[[ -n $from ]] || { echo "tests/fresh-system.sh: no mirror in this machine's apt sources" >&2; exit 1; }
	echo "tests/fresh-system.sh: making a $suite system from $from, once" >&2
	command -v debootstrap >/dev/null || bash "$tree/tests/install-deps.sh" debootstrap
	rm -rf "$base" && mkdir -p "$base"
	debootstrap --variant=minbase "$suite" "$base" "$from" >"$cache/debootstrap.log" 2>&1 ||
		{ tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
	rm -f "$base/etc/apt/sources.list"
	printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "$from" "$suite" \
		/usr/share/keyrings/debian-archive-keyring.gpg >"$base/etc/apt/sources.list.d/debian.sources"
	echo 'Acquire::Check-Valid-Until "false";' >"$base/etc/apt/apt.conf.d/99valid-until"
	cp /etc/resolv.conf "$base/etc/resolv.conf" 2>/dev/null || true
	mount -t proc proc "$base/proc"
	local status=0
	chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
		bash -c "apt-get update -q && apt-get install -y -q --no-install-recommends ${packages[*]} &&
			apt-get clean" >"$cache/install.log" 2>&1 || status=$?
	umount "$base/proc"
	((status == 0)) || { tail -n 20 "$cache/install.log" >&2; exit 1; }
	touch "$cache/made"
}

mkdir -p "$cache"
# One making at a time: runs that start together wait for the first.
exec 9>"$cache/lock"
flock 9
[[ -e $cache/made ]] || make_base
exec 9>&-

run=$(mktemp -d /var/tmp/vorn-fresh/run.XXXXXX)
root=$run/root
mounted=()
cleanup() {
	local i
	for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
	rm -rf "$run"
}
trap cleanup EXIT
# A run that is ended (a CI run that stops early) still unmounts.
trap 'exit 143' TERM INT
mkdir -p "$run/upper" "$run/work" "$root"
if mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$root" 2>/dev/null; then
	mounted+=("$root")
else
	cp -a "$base/." "$root/"
fi
for m in proc sys dev dev/pts; do
	mount --bind "/$m" "$root/$m" && mounted+=("$root/$m")
done
git clone -q "$tree" "$root/root/vorn"
echo "tests/fresh-system.sh: in a fresh $suite system: $command" >&2
status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
	PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
	bash -c "cd /root/vorn && $command" || status=$?
echo "tests/fresh-system.sh: status $status" >&2
cleanup
trap - EXIT
exit "$status"
