#!/usr/bin/env bash
# Cross-builds vorn for other Debian architectures and proves each build
# under qemu-user (i386 natively, on an amd64 kernel): the whole test
# suite against that architecture's own vorn, its Debian package, its
# static build alone in an empty root, and its static build against musl,
# under 64 KB stripped, alone in an empty root and then under the suite.
#   tests/cross.sh ARCH [ARCH ...]     ARCH: the name of a cmake/ARCH.cmake
#   tests/cross.sh all                 every release architecture of this
#                                      machine's Debian but amd64
#   tests/cross.sh --suite SUITE ...   the same in a fresh system of that
#                                      Debian suite (bookworm, trixie, sid),
#                                      with its cross compilers and
#                                      emulators (tests/fresh-system.sh, as
#                                      root; commit first)
# Installs what it lacks (the cross compiler, which brings the target's C
# and C++ libraries, the target's musl-dev through multiarch, the
# emulator, and for i386 the 32-bit libraries that amd64 ships) and registers the emulator with binfmt_misc, so that
# the tests exec a foreign binary as they exec a native one: as root
# directly, through sudo otherwise.
# Builds into build-ARCH, build-ARCH-static and build-ARCH-musl, and
# leaves the package as
# build-ARCH/vorn_VERSION_ARCH.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: tests/cross.sh [--suite SUITE] ARCH [ARCH ...] | all"
suite=
if [[ ${1:-} == --suite ]]; then
	suite=${2:-}
	shift 2 || true
fi
(($#)) || { echo "$usage" >&2; exit 2; }
# shellcheck source=tests/architectures.sh
source tests/architectures.sh
if [[ -n $suite ]]; then
	release_architectures "$suite" >/dev/null || { echo "unknown suite '$suite'" >&2; exit 2; }
fi
if [[ $* == all ]]; then
	listed=$(release_architectures "${suite:-$(this_suite)}") ||
		{ echo "no architecture list for this Debian: give them by name" >&2; exit 2; }
	read -ra every <<<"$listed"
	set -- "${every[@]}"
fi
if [[ -n $suite ]]; then
	# The system starts with a clean environment: VORN_CTEST_ARGS is
	# handed in.
	exec bash tests/fresh-system.sh "$suite" \
		"VORN_CTEST_ARGS=$(printf %q "${VORN_CTEST_ARGS:-}") bash tests/cross.sh $*"
fi
jobs=$(nproc)
prepare "$@"

# The static build of ARCH against its musl, small and alone in an empty
# root, then the suite built in BUILD against it, as CI proves amd64's:
# but the explorer, which never runs the vorn under test, and CPack's
# package, which is the glibc build's.  Their labels and any that
# VORN_CTEST_ARGS leaves out go in one -LE, as ctest leaves out only the
# tests that match every -LE given.
musl() { # musl ARCH BUILD
	local excluded='package|explore' rest=() i
	cmake -B "$2-musl" --toolchain "cmake/$1.cmake" -DVORN_MUSL=ON -DBUILD_TESTING=OFF
	cmake --build "$2-musl" -j "$jobs" --target vorn vorn_error_texts
	bash tests/static_test.sh "$2-musl/vorn" "$(toolchain "$1" VORN_TRIPLE)-strip" 65536
	for ((i = 0; i < ${#narrowed[@]}; i++)); do
		if [[ ${narrowed[i]} == -LE ]]; then
			excluded+="|${narrowed[i + 1]:-}" && i=$((i + 1))
		else
			rest+=("${narrowed[i]}")
		fi
	done
	VORN_BINARY=$PWD/$2-musl/vorn VORN_ERROR_TEXTS=$PWD/$2-musl/vorn_error_texts \
		ctest --test-dir "$2" --output-on-failure --no-tests=error -j "$jobs" \
		--output-junit junit-musl.xml -LE "$excluded" "${rest[@]}"
}

for arch; do
	SECONDS=0
	build=build-$arch
	cmake -B "$build" --toolchain "cmake/$arch.cmake" -DBUILD_TESTING=ON
	cmake --build "$build" -j "$jobs"
	echo "$arch: $(file -b "$build/vorn")"
	# VORN_CTEST_ARGS, split at blanks, narrows the run: CI plants a
	# failure and runs it alone, to see this script fail on it.
	read -r -a narrowed <<<"${VORN_CTEST_ARGS:-}"
	ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" \
		--output-junit junit.xml "${narrowed[@]}"
	cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
	echo "$arch: $(ls "$build"/vorn_*.deb)"
	cmake -B "$build-static" --toolchain "cmake/$arch.cmake" -DVORN_STATIC=ON \
		-DBUILD_TESTING=OFF
	cmake --build "$build-static" -j "$jobs"
	bash tests/static_test.sh "$build-static/vorn"
	musl "$arch" "$build"
	echo "$arch: built and proved in ${SECONDS}s"
done
