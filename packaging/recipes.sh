#!/usr/bin/env bash
# Builds vorn with the other distributions' recipes, from the release
# tarball made of the committed tree, each with the suite in its check
# step: the RPM (packaging/vorn.spec, rpmbuild -ba, then the package
# installed, verified and erased in a scratch rpm root, and rpmlint) and
# the Arch package (packaging/PKGBUILD, makepkg as an unprivileged user).
# Alpine's abuild is not in Debian: packaging/APKBUILD is only linted
# (.ci/lint runs shellcheck over it).
#
#   packaging/recipes.sh [--check-again] [rpm | arch]
#                         (as root; results in build-recipes/)
#
# builds both, or the one named.  --check-again runs only the check step
# again, over the build the last run left (rpmbuild --short-circuit -bi,
# makepkg --noextract, whose build() is then an incremental build with
# nothing to do): CI's planted failure needs no second build.
# VORN_CTEST_ARGS, split at blanks, is added to each check step's ctest:
# CPack's package test, which the recipes configure out of the build,
# cannot come back through it.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "packaging/recipes.sh: run it as root (a build user is made)" >&2; exit 2; }
again=false
[[ ${1:-} != --check-again ]] || { again=true && shift; }
only=${1:-}
[[ -z $only || $only == rpm || $only == arch ]] ||
	{ echo "usage: packaging/recipes.sh [--check-again] [rpm | arch]" >&2; exit 2; }
# elfutils: eu-strip, with which the rpm of Debian 13 and unstable splits
# the debug data off.
bash tests/install-deps.sh rpm rpmlint elfutils pacman-package-manager makepkg libarchive-tools
version=$(sed -n 's/^Version: *//p' packaging/vorn.spec)
out=$PWD/build-recipes
if ! $again; then
	# The last run's Arch build folder, kept for --check-again.
	old=$(cat "$out/arch/workdir" 2>/dev/null || true)
	[[ $old != /tmp/vorn-arch.* ]] || rm -rf "$old"
	rm -rf "$out" && mkdir -p "$out/rpm/SOURCES" "$out/arch"
	git archive --prefix="vorn-$version/" -o "$out/rpm/SOURCES/vorn-$version.tar.gz" HEAD
	cp "$out/rpm/SOURCES/vorn-$version.tar.gz" packaging/PKGBUILD "$out/arch/"
fi
rpmbuild_in() { # rpmbuild_in ARG ...: rpmbuild over build-recipes/rpm
	# Debian's rpm knows none of the build requirements' names: --nodeps.
	rpmbuild --define "_topdir $out/rpm" --define "_smp_mflags -j$(nproc)" --nodeps "$@" packaging/vorn.spec
}

check_rpm_again() {
	[[ -d $out/rpm/BUILD ]] || { echo "packaging/recipes.sh: no RPM build to check again" >&2; exit 2; }
	rpmbuild_in --short-circuit -bi >"$out/rpm/check.log" 2>&1 ||
		{ tail -n 40 "$out/rpm/check.log" >&2; exit 1; }
	echo "rpmbuild --short-circuit -bi: $(grep -E '^100% tests passed' "$out/rpm/check.log" | tail -n 1) in %check"
}

build_rpm() {
	SECONDS=0
	# --noclean keeps the build for --check-again.
	rpmbuild_in -ba --noclean >"$out/rpm/build.log" 2>&1 || { tail -n 40 "$out/rpm/build.log" >&2; exit 1; }
	rpm=$(echo "$out"/rpm/RPMS/*/vorn-"$version"-*.rpm)
	echo "rpmbuild -ba: $(grep -E '^100% tests passed' "$out/rpm/build.log" | tail -n 1) in %check; $(basename "$rpm") in ${SECONDS}s"
	root=$out/rpm/root
	mkdir -p "$root"
	rpm --root "$root" --initdb
	rpm --root "$root" -i --nodeps "$rpm" 2>/dev/null
	rpm --root "$root" -V --nodeps vorn
	[[ $(echo 'hello, fan-out' | "$root/usr/bin/vorn" 1) == 'hello, fan-out' ]]
	rpm --root "$root" -e --nodeps vorn 2>/dev/null
	[[ ! -e $root/usr/bin/vorn ]]
	echo "rpm: installs, verifies, relays and erases in a scratch root"
	# What only a distribution's own rpmlint profile can judge, each said in
	# CONTRIBUTING: Debian's rpmlint knows neither Fedora's nor openSUSE's
	# license list, groups, packager or man page compression; the source has
	# no public URL before a release, and a signature is a distribution's.
	rpmlint packaging/vorn.spec "$out"/rpm/SRPMS/*.rpm "$rpm" >"$out/rpm/lint.log" 2>&1 || true
	left=$(grep -E ': [EW]: ' "$out/rpm/lint.log" | grep -vE ': [EW]: (no-packager-tag|no-group-tag|no-buildroot-tag|invalid-license MIT|no-url-tag|invalid-url Source0|no-signature|no-manual-page-for-binary vorn|manpage-not-compressed bz2)' || true)
	[[ -z $left ]] || { echo "$left" >&2; echo "rpmlint: findings beyond the profile's" >&2; exit 1; }
	echo "rpmlint: nothing beyond what a distribution's profile judges"
}

# makepkg as the build user in `arch`, with ARG ..., into LOG.
makepkg_in() { # makepkg_in LOG ARG ...
	local log=$1
	shift
	# Debian's makepkg.conf sets no compiler flags; Arch's gives -O2, without
	# which _FORTIFY_SOURCE does nothing (and the hardening test says so).
	(cd "$arch" && runuser -u "$user" -- env HOME="$(getent passwd "$user" | cut -d: -f6)" \
		CFLAGS="-O2 -pipe -fno-plt" CXXFLAGS="-O2 -pipe -fno-plt" \
		MAKEFLAGS="-j$(nproc)" VORN_CTEST_ARGS="${VORN_CTEST_ARGS:-}" makepkg --nodeps --noconfirm "$@") \
		>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
}

build_arch() {
	SECONDS=0
	user=${VORN_BUILD_USER:-vorn-build}
	if $again; then
		arch=$(cat "$out/arch/workdir" 2>/dev/null || true)
		[[ $arch == /tmp/vorn-arch.* && -d $arch/src ]] ||
			{ echo "packaging/recipes.sh: no Arch build to check again" >&2; exit 2; }
		makepkg_in "$out/arch/check.log" --noextract --force
		echo "makepkg --noextract: $(grep -E '^100% tests passed' "$out/arch/check.log" | tail -n 1) in check()"
		return
	fi
	id "$user" >/dev/null 2>&1 || { echo "making the user $user to build as"; useradd -m -s /bin/bash "$user"; }
	# In a folder of its own that the user can reach (the tree may be under
	# root's home), copied back into build-recipes/arch at the end, and kept
	# for --check-again: CMake's build folder cannot move.
	arch=$(mktemp -d /tmp/vorn-arch.XXXXXX)
	echo "$arch" >"$out/arch/workdir"
	trap 'cp -a "$arch/." "$out/arch/"' EXIT
	cp -a "$out/arch/." "$arch"
	chown -R "$user:" "$arch"
	makepkg_in "$out/arch/build.log"
	echo "makepkg: $(grep -E '^100% tests passed' "$out/arch/build.log" | tail -n 1) in check(); $(cd "$arch" && ls vorn-*.pkg.tar.*) in ${SECONDS}s"
}

if $again; then
	[[ $only == arch ]] || check_rpm_again
	[[ $only == rpm ]] || build_arch
	exit 0
fi
[[ $only == arch ]] || build_rpm
[[ $only == rpm ]] || build_arch
