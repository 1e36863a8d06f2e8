#!/usr/bin/env bash
# Makes a release of the committed tree in OUT: the source tarball as git
# archive makes it, a static vorn against musl for each architecture,
# stripped, built from that tarball unpacked, and their SHA256SUMS.
#
#   packaging/release.sh [--again] OUT [ARCH ...]
#
# ARCH is amd64, which must be this machine's own, or the name of a
# cmake/ARCH.cmake; by default, amd64 and every release architecture of
# this machine's Debian.  Installs what it lacks (each cross compiler,
# each target's musl-dev through multiarch, the emulators), as root or
# through sudo.  Each binary is proved alone in an empty root, under 64 KB
# stripped; tests/cross.sh ARCH runs the whole suite against the same
# build.  With --again, all of it is made a second time as reprotest
# varies a build (another folder at another depth, umask, time zone,
# locale, user's home and job count), and the two must agree byte for
# byte.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: packaging/release.sh [--again] OUT [ARCH ...]"
again=false
[[ ${1:-} != --again ]] || { again=true && shift; }
(($#)) || { echo "$usage" >&2; exit 2; }
out=$(realpath -m "$1")
shift
# shellcheck source=tests/architectures.sh
source tests/architectures.sh
(($#)) || {
	read -ra listed <<<"$(release_architectures "$(this_suite)")" ||
		{ echo "no architecture list for this Debian: give them by name" >&2; exit 2; }
	set -- amd64 "${listed[@]}"
}
[[ $(dpkg --print-architecture) == amd64 ]] ||
	{ echo "packaging/release.sh builds on amd64, whose musl build is native" >&2; exit 2; }
foreign=()
for arch; do [[ $arch == amd64 ]] || foreign+=("$arch"); done
bash tests/install-deps.sh musl-tools git
prepare "${foreign[@]}"
version=$(sed -n 's/^project(vorn VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# The commit's own time, for anything a build would date.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

# The strip command for ARCH's binaries.
strip_for() { if [[ $1 == amd64 ]]; then echo strip; else echo "$(toolchain "$1" VORN_TRIPLE)-strip"; fi; }

# make_release OUT WORK JOBS ARCH ...: the release in OUT, built in WORK.
make_release() {
	local dest=$1 work=$2 jobs=$3 src arch toolchain
	shift 3
	rm -rf "$dest" && mkdir -p "$dest" "$work"
	git archive --format=tar --prefix="vorn-$version/" HEAD | gzip -9n >"$dest/vorn-$version.tar.gz"
	tar -xzf "$dest/vorn-$version.tar.gz" -C "$work"
	src=$work/vorn-$version
	for arch; do
		toolchain=(--toolchain "$src/cmake/$arch.cmake" -DVORN_MUSL=ON)
		[[ $arch != amd64 ]] || toolchain=(--toolchain "$src/cmake/musl.cmake")
		cmake -S "$src" -B "$work/$arch" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
			-DBUILD_TESTING=OFF >"$work/$arch.log" 2>&1 ||
			{ tail -n 20 "$work/$arch.log" >&2; exit 1; }
		cmake --build "$work/$arch" -j "$jobs" --target vorn >>"$work/$arch.log" 2>&1 ||
			{ tail -n 20 "$work/$arch.log" >&2; exit 1; }
		"$(strip_for "$arch")" -o "$dest/vorn-$version-linux-$arch" "$work/$arch/vorn"
	done
	(cd "$dest" && sha256sum -- * >SHA256SUMS)
}

SECONDS=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_release "$out" "$work/first" "$(nproc)" "$@"
for arch; do
	status=0
	bash tests/static_test.sh "$out/vorn-$version-linux-$arch" "$(strip_for "$arch")" 65536 \
		>"$work/static.log" 2>&1 || status=$?
	sed "s/^/$arch: /" "$work/static.log"
	((status == 0 || status == 77)) || exit 1
done
echo "release: $(find "$out" -type f | wc -l) files in $out (${SECONDS}s)"
$again || exit 0

SECONDS=0
second=$work/second/a/folder/further/down
(
	umask 0002
	export TZ=Etc/GMT-14 LC_ALL=C.UTF-8 LANG=C.UTF-8 HOME=$work/home
	make_release "$second/out" "$second/work" 1 "$@"
)
if ! diff -r "$out" "$second/out" >&2; then
	echo "FAIL: a second release, varied, differs from the first" >&2
	exit 1
fi
echo "release: made again, varied, the same byte for byte (${SECONDS}s):"
cat "$out/SHA256SUMS"
