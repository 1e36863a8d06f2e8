#!/usr/bin/env bash
# Builds vorn's Debian source package from the committed tree and checks
# it as the archive would, for a Debian suite (unstable, where an upload
# is built, unless another is named):
#
#   packaging/sbuild.sh [--suite S]   the binary package built by sbuild in
#       a clean chroot of suite S as an unprivileged user, with every
#       test run; lintian of that suite on the .dsc, the .changes and the
#       .deb; autopkgtest of the installed package in the same chroot; and
#       reprotest, two builds here varied by path, time, locale, umask,
#       CPU count and more, compared byte for byte.  It needs user
#       namespaces (as root, or as a user with subordinate ids).
#   packaging/sbuild.sh --here   the same without user namespaces, in
#       this system, which stands for the clean one (a fresh system of the
#       suite, as root): the build dependencies installed, dpkg-buildpackage
#       with every test as an unprivileged user, as a build daemon runs it,
#       this system's lintian, then autopkgtest of the built package in this
#       system (its null runner).  No reprotest.
#   packaging/sbuild.sh --quick   the source package and a binary one
#       built here with dpkg-buildpackage, tests off, both linted.
#
# The results go to build-deb/.  As root, the unprivileged steps run as
# the user VORN_BUILD_USER (vorn-build by default), made if missing.  The
# chroot is a tarball mmdebstrap makes once, in that user's
# ~/.cache/sbuild, from this machine's apt mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
# The package is built as a build daemon builds it, with nothing that
# narrows its tests (debian/rules takes VORN_CTEST_ARGS for CI's planted
# failure alone).
unset VORN_CTEST_ARGS VORN_PLANTED_FAILURE
mode=sbuild suite=sid
while (($#)); do
	case $1 in
	--quick | --here) mode=${1#--} ;;
	--suite) suite=${2:?--suite needs a suite name} && shift ;;
	*) echo "usage: packaging/sbuild.sh [--suite SUITE] | --here | --quick" >&2 && exit 2 ;;
	esac
	shift
done
[[ $suite =~ ^[a-z]+$ ]] || { echo "packaging/sbuild.sh: $suite is not a suite name" >&2; exit 2; }

# sbuild, mmdebstrap and autopkgtest each make a user namespace: where the
# kernel or the system refuses one (a chroot does), say so before starting.
if [[ $mode == sbuild ]] && ! unshare --user --map-root-user true 2>/dev/null; then
	echo "packaging/sbuild.sh: user namespaces are refused here (a chroot, or a kernel that forbids them):" \
		"run it with --here in a fresh system of the suite, or with --quick" >&2
	exit 2
fi

extra=(build-essential debhelper)
case $mode in
sbuild) extra+=(sbuild mmdebstrap uidmap zstd autopkgtest reprotest diffoscope-minimal faketime) ;;
here) extra+=(autopkgtest) ;;
esac
bash tests/install-deps.sh "${extra[@]}"

version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
out=$PWD/build-deb
rm -rf "$out" && mkdir -p "$out"
# The upstream tarball is the committed tree without debian/, which the
# Debian tarball brings.
git archive --prefix="vorn-$upstream/" -o "$out/vorn_$upstream.orig.tar.gz" HEAD -- . ':!debian'
tar -xf "$out/vorn_$upstream.orig.tar.gz" -C "$out"
git archive HEAD debian | tar -x -C "$out/vorn-$upstream"
(cd "$out" && dpkg-source -b "vorn-$upstream" >/dev/null)
echo "source package: build-deb/vorn_$version.dsc"

# lintian's errors and warnings, at every level, from its output on
# standard input, but for those that only a public release can answer (an
# ITP bug for the first upload to close), and the Standards-Version that
# an older suite's lintian does not know yet.
lint_verdict() { # lint_verdict WHOSE WHAT
	local found
	found=$(grep -E '^[EW]: ' | grep -v -e ' initial-upload-closes-no-bugs' \
		-e ' newer-standards-version' || true)
	if [[ -n $found ]]; then
		echo "$found" >&2
		echo "lintian ($1): errors or warnings in $2" >&2
		return 1
	fi
	echo "lintian ($1): no error or warning in $2"
}
lint() { lintian -EvIL +pedantic "$@" 2>&1 | lint_verdict "$(lintian --print-version)" "$*"; }

if [[ $mode == quick ]]; then
	(cd "$out/vorn-$upstream" && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
		dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) ||
		{ tail -n 30 "$out/build.log" >&2; exit 1; }
	cd "$out"
	lint "vorn_$version.dsc" "vorn_${version}_$arch.deb"
	exit 0
fi

# The build, and in sbuild mode everything after it, runs as an
# unprivileged user; as root, in a folder of its own that the user can
# reach, copied back into build-deb/ at the end.
as_user=() work=$out
if [[ $(id -u) -eq 0 ]]; then
	user=${VORN_BUILD_USER:-vorn-build}
	if ! id "$user" >/dev/null 2>&1; then
		echo "making the user $user to build as (VORN_BUILD_USER names another)"
		useradd -m -s /bin/bash "$user"
	fi
	if [[ $mode == sbuild ]] && ! grep -q "^$user:" /etc/subuid /etc/subgid; then
		echo "giving $user the subordinate ids 200000-265535, for its user namespaces"
		grep -q "^$user:" /etc/subuid || usermod --add-subuids 200000-265535 "$user"
		grep -q "^$user:" /etc/subgid || usermod --add-subgids 200000-265535 "$user"
	fi
	work=$(mktemp -d /tmp/vorn-deb.XXXXXX)
	cp -a "$out/." "$work"
	chown -R "$user:" "$work"
	trap 'cp -a "$work/." "$out" && rm -rf "$work"' EXIT
	as_user=(runuser -u "$user" -- env HOME="$(getent passwd "$user" | cut -d: -f6)")
elif [[ $mode == here ]]; then
	echo "packaging/sbuild.sh --here: run it as root, in a system made for the build" >&2
	exit 2
fi

# The package's build must have run the suite, less CPack's package test,
# as debian/rules asks: a rules file that skipped its tests, or ran a few,
# would build a package all the same.  Every test the tree names before it
# is built (the explorer, the shell tests; configured here as debian/rules
# configures it) must have run, and GoogleTest's rows, which are found only
# once their programs are built (until then each program stands as one
# placeholder, PROGRAM_NOT_BUILT), beside them.
named_tests=$(build=$(mktemp -d) &&
	cmake -S "$out/vorn-$upstream" -B "$build" -DBUILD_TESTING=ON -DVORN_HARDENING=OFF \
		-DVORN_PACKAGE_TEST=OFF >/dev/null &&
	ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -v '_NOT_BUILT$' &&
	rm -rf "$build")
ran_suite() { # ran_suite LOG
	local ran name
	ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$1" | tail -n 1)
	for name in $named_tests; do
		grep -qE "Test +#[0-9]+: $name \.+ *(Passed|\*\*\*Skipped)" "$1" ||
			{ echo "the package's build did not run the test $name (see $1)" >&2; return 1; }
	done
	(( ${ran:-0} > $(wc -w <<<"$named_tests") )) && return
	echo "the package's build ran ${ran:-no} tests: no GoogleTest row beside the $(wc -w <<<"$named_tests") named (see $1)" >&2
	return 1
}

# What the build's log says skipped, with the kernel's reason.
skips() {
	awk '/^[0-9]+: .*: Skipped$/ {getline; print; next} /^[0-9]+: SKIP: /' "$1" |
		sed 's/^[0-9]*: /  /' | sort -u
}

if [[ $mode == here ]]; then
	SECONDS=0
	DEBIAN_FRONTEND=noninteractive apt-get build-dep -q -y "$work/vorn-$upstream" >"$out/build-dep.log" 2>&1 ||
		{ tail -n 20 "$out/build-dep.log" >&2; exit 1; }
	echo "build dependencies: installed in ${SECONDS}s"
	SECONDS=0
	"${as_user[@]}" env -C "$work/vorn-$upstream" DEB_BUILD_OPTIONS="parallel=$(nproc)" \
		dpkg-buildpackage -us -uc >"$work/build.log" 2>&1 ||
		{ tail -n 40 "$work/build.log" >&2; exit 1; }
	ran_suite "$work/build.log"
	echo "dpkg-buildpackage: built, with every test, in ${SECONDS}s; skipped, with the kernel's reason:"
	skips "$work/build.log"
	cd "$work"
	lint "vorn_${version}_$arch.changes"
	SECONDS=0
	autopkgtest "vorn_${version}_$arch.deb" "vorn_$version.dsc" -- null \
		>autopkgtest.out 2>&1 || { tail -n 40 autopkgtest.out >&2; exit 1; }
	echo "autopkgtest: $(grep -E '^installed-vorn +' autopkgtest.out | tail -n 1) in ${SECONDS}s"
	exit 0
fi

mirror=$(grep -h -m1 -oE '^(URIs:[[:space:]]*|deb[[:space:]]+)[^[:space:]]+' \
	/etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n 1 | awk '{print $NF}' || true)
"${as_user[@]}" env -C "$work" bash -s "$version" "$arch" "${mirror:-http://deb.debian.org/debian}" \
	"$(nproc)" "$suite" "$(declare -p named_tests; declare -f lint_verdict skips ran_suite)" <<'AS_USER'
set -euo pipefail
version=$1 arch=$2 mirror=$3 jobs=$4 suite=$5
eval "$6"
# The upload's distribution, as the changelog names it, built in the
# suite's chroot.
distribution=$(cd "vorn-${version%-*}" && dpkg-parsechangelog -S Distribution)
tarball=~/.cache/sbuild/$suite-$arch.tar.zst
if [[ ! -s $tarball ]]; then
	mkdir -p ~/.cache/sbuild
	# A moving suite's index may be past its Valid-Until date on a mirror
	# that keeps a snapshot; the chroot keeps the option.
	mmdebstrap --quiet --variant=buildd --mode=unshare \
		--aptopt='Acquire::Check-Valid-Until "false"' "$suite" "$tarball" "$mirror"
fi
SECONDS=0
# lintian runs in the chroot, so it is the suite's own.
sbuild --quiet --chroot-mode=unshare --chroot="$suite-$arch" --dist="$distribution" \
	--run-lintian --lintian-opts='-EvIL +pedantic' --no-apt-upgrade --no-apt-distupgrade \
	-j "$jobs" "vorn_$version.dsc" >sbuild.out 2>&1 ||
	{ tail -n 40 "vorn_${version}_$arch.build" >&2; exit 1; }
log=vorn_${version}_$arch.build
ran_suite "$log"
echo "sbuild ($suite): built, with every test, in ${SECONDS}s; skipped, with the kernel's reason:"
skips "$log"
# lintian's own lines in the log, and the version the chroot installed.
sed -n '/^Running lintian\.\.\.$/,/Lintian run was/p' "$log" >lintian.out
grep -q 'Lintian run was' lintian.out || { echo "sbuild ran no lintian (see $log)" >&2; exit 1; }
lint_verdict "$(sed -n 's/^Setting up lintian (\(.*\)) \.\.\.$/\1/p' "$log")" \
	"vorn_${version}_$arch.changes and vorn_$version.dsc" <lintian.out

SECONDS=0
# The chroot keeps no package lists: the testbed fetches them first.
autopkgtest --setup-commands='apt-get -q update && apt-get -q install -y apt-utils' \
	"vorn_${version}_$arch.deb" "vorn_$version.dsc" -- unshare -t "$tarball" \
	>autopkgtest.out 2>&1 || { tail -n 40 autopkgtest.out >&2; exit 1; }
echo "autopkgtest ($suite): $(grep -E '^installed-vorn +' autopkgtest.out | tail -n 1) in ${SECONDS}s"

SECONDS=0
# Reproducible without the variations only root can make (user, host
# name, file order under disorderfs); the tests are left out, as they
# do not touch the package.  It builds with this machine's tools.
upstream=${version%-*}
(cd "vorn-$upstream" && reprotest \
	--vary=-user_group,-domain_host,-fileordering --store-dir=../reprotest \
	'DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b' \
	'../*.deb') \
	>reprotest.out 2>&1 || { tail -n 40 reprotest.out >&2; exit 1; }
echo "reprotest: $(grep -m1 -E 'Reproduction successful|differences' reprotest.out) in ${SECONDS}s"
AS_USER
