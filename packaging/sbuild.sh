#!/usr/bin/env bash
# Builds vorn's Debian source package from the committed tree and checks
# it as the archive would: the source and binary packages built with
# sbuild in a clean Debian 12 chroot as an unprivileged user, with every
# test run; lintian on the .dsc, the .changes and the .debs; autopkgtest
# of the installed package; and reprotest, two builds varied by path,
# time, locale, umask, CPU count and more, compared byte for byte.
#
#   packaging/sbuild.sh           all of that (as root, or as a user
#                                 with subordinate ids for unshare)
#   packaging/sbuild.sh --quick   the source package and a binary one
#                                 built here with dpkg-buildpackage, tests
#                                 off, both linted: what fits in CI, and
#                                 runs where user namespaces cannot (a
#                                 chroot)
#
# The results go to build-deb/.  As root, the unprivileged steps run as
# the user VORN_BUILD_USER (vorn-build by default), made if missing.  The
# chroot is a tarball mmdebstrap makes once, in that user's
# ~/.cache/sbuild, from this machine's apt mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
[[ ${1:-} == --quick ]] && quick=true

extra=(build-essential debhelper devscripts dpkg-dev lintian)
$quick || extra+=(sbuild mmdebstrap uidmap zstd autopkgtest reprotest diffoscope-minimal faketime)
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

# lintian's errors and warnings, at every level, but for those that only
# a public release can answer: an ITP bug for the first upload to close.
lint() {
	local found
	found=$(lintian -EvIL +pedantic "$@" 2>&1 | grep -E '^[EW]: ' |
		grep -v -e ' initial-upload-closes-no-bugs' || true)
	if [[ -n $found ]]; then
		echo "$found" >&2
		echo "lintian: errors or warnings in $*" >&2
		return 1
	fi
	echo "lintian: no error or warning in $*"
}

if $quick; then
	(cd "$out/vorn-$upstream" && DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
		dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) ||
		{ tail -n 30 "$out/build.log" >&2; exit 1; }
	cd "$out"
	lint "vorn_$version.dsc" "vorn_${version}_$arch.deb"
	exit 0
fi

# Everything below runs as an unprivileged user, as root in a folder of
# its own that the user can reach, copied back into build-deb/ at the end.
as_user=() work=$out
if [[ $(id -u) -eq 0 ]]; then
	user=${VORN_BUILD_USER:-vorn-build}
	id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
	grep -q "^$user:" /etc/subuid || usermod --add-subuids 200000-265535 "$user"
	grep -q "^$user:" /etc/subgid || usermod --add-subgids 200000-265535 "$user"
	work=$(mktemp -d /tmp/vorn-deb.XXXXXX)
	cp -a "$out/." "$work"
	chown -R "$user:" "$work"
	trap 'cp -a "$work/." "$out" && rm -rf "$work"' EXIT
	as_user=(runuser -u "$user" -- env HOME="$(getent passwd "$user" | cut -d: -f6)")
fi
mirror=$(grep -h -m1 -oE '^(URIs:[[:space:]]*|deb[[:space:]]+)[^[:space:]]+' \
	/etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n 1 | awk '{print $NF}' || true)
"${as_user[@]}" env -C "$work" bash -s "$version" "$arch" "${mirror:-http://deb.debian.org/debian}" \
	"$(nproc)" "$(declare -f lint)" <<'AS_USER'
set -euo pipefail
version=$1 arch=$2 mirror=$3 jobs=$4
eval "$5"
tarball=~/.cache/sbuild/bookworm-$arch.tar.zst
if [[ ! -s $tarball ]]; then
	mkdir -p ~/.cache/sbuild
	mmdebstrap --quiet --variant=buildd --mode=unshare bookworm "$tarball" "$mirror"
fi
SECONDS=0
sbuild --quiet --chroot-mode=unshare --chroot="bookworm-$arch" --dist=unstable \
	--no-run-lintian --no-apt-upgrade --no-apt-distupgrade -j "$jobs" "vorn_$version.dsc" \
	>sbuild.out 2>&1 || { tail -n 40 "vorn_${version}_$arch.build" >&2; exit 1; }
echo "sbuild: built, with every test, in ${SECONDS}s; skipped, with the kernel's reason:"
awk '/^[0-9]+: .*: Skipped$/ {getline; print; next} /^[0-9]+: SKIP: /' \
	"vorn_${version}_$arch.build" | sed 's/^[0-9]*: /  /' | sort -u
lint "vorn_${version}_$arch.changes"

SECONDS=0
# The chroot keeps no package lists: the testbed fetches them first.
autopkgtest --setup-commands='apt-get -q update && apt-get -q install -y apt-utils' \
	"vorn_${version}_$arch.deb" "vorn_$version.dsc" -- unshare -t "$tarball" \
	>autopkgtest.out 2>&1 || { tail -n 40 autopkgtest.out >&2; exit 1; }
echo "autopkgtest: $(grep -E '^installed-vorn +' autopkgtest.out | tail -n 1) in ${SECONDS}s"

SECONDS=0
# Reproducible without the variations only root can make (user, host
# name, file order under disorderfs); the tests are left out, as they
# do not touch the package.
upstream=${version%-*}
(cd "vorn-$upstream" && reprotest \
	--vary=-user_group,-domain_host,-fileordering --store-dir=../reprotest \
	'DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b' \
	'../*.deb') \
	>reprotest.out 2>&1 || { tail -n 40 reprotest.out >&2; exit 1; }
echo "reprotest: $(grep -m1 -E 'Reproduction successful|differences' reprotest.out) in ${SECONDS}s"
AS_USER
