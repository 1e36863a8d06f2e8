#!/usr/bin/env bash
# Cross-builds vorn for other Debian architectures and proves each build
# under qemu-user (i386 natively, on an amd64 kernel): the whole test
# suite against that architecture's own vorn, its Debian package, and its
# static build alone in an empty root.
#   tests/cross.sh ARCH [ARCH ...]     ARCH: the name of a cmake/ARCH.cmake
#   tests/cross.sh all                 every release architecture of this
#                                      machine's Debian but amd64
#   tests/cross.sh --suite SUITE ...   the same in a fresh system of that
#                                      Debian suite (bookworm, trixie, sid),
#                                      with its cross compilers and
#                                      emulators (../shared/tools/fresh-
#                                      machine, as root; commit first)
# Installs what it lacks (the cross compiler, which brings the target's C
# and C++ libraries, the emulator, and for i386 the 32-bit libraries
# that amd64 ships) and registers the emulator with binfmt_misc, so that
# the tests exec a foreign binary as they exec a native one: as root
# directly, through sudo otherwise.
# Builds into build-ARCH and build-ARCH-static, and leaves the package as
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
# Each suite's release architectures but amd64, which the main build is.
release_architectures() {
	case $1 in
	bookworm) echo i386 arm64 armhf armel mipsel mips64el ppc64el riscv64 s390x ;;
	trixie) echo i386 arm64 armhf armel ppc64el riscv64 s390x ;;
	forky | sid) echo i386 arm64 armhf loong64 ppc64el riscv64 s390x ;;
	*) return 1 ;;
	esac
}
if [[ -n $suite ]]; then
	release_architectures "$suite" >/dev/null || { echo "unknown suite '$suite'" >&2; exit 2; }
fi
if [[ $* == all ]]; then
	listed=${suite:-$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)}
	listed=$(release_architectures "${listed:-bookworm}") ||
		{ echo "no architecture list for this Debian: give them by name" >&2; exit 2; }
	read -ra every <<<"$listed"
	set -- "${every[@]}"
fi
if [[ -n $suite ]]; then
	# The maintainers' tool that makes a fresh system of a suite lives
	# beside the project, not in it: from a clone alone, say so.
	fresh=../shared/tools/fresh-machine
	[[ -x $fresh ]] || {
		echo "tests/cross.sh --suite needs $fresh, which is not part of this tree:" \
			"in a $suite system of your own, run tests/cross.sh $* there" >&2
		exit 2
	}
	exec env FRESH_MACHINE_SUITE="$suite" "$fresh" "bash tests/cross.sh $*"
fi
jobs=$(nproc)
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
binfmt=/proc/sys/fs/binfmt_misc

# What the toolchain file of ARCH sets VAR to.
toolchain() { sed -n "s/^set($2 \([^ )]*\)).*/\1/p" "cmake/$1.cmake"; }

# The emulator for a foreign binary of ARCH, registered with binfmt_misc.
register() {
	local cpu conf
	cpu=$(toolchain "$1" VORN_QEMU_CPU)
	conf=/usr/lib/binfmt.d/qemu-$cpu.conf
	[[ -e $binfmt/register ]] ||
		"${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
	[[ -e $binfmt/qemu-$cpu ]] ||
		"${as_root[@]}" sh -c "cat '$conf' >'$binfmt/register'"
	if ! grep -qx enabled "$binfmt/qemu-$cpu"; then
		echo "FAIL: binfmt_misc does not run $1 binaries through qemu-$cpu" >&2
		exit 1
	fi
}

# The emulators: qemu-user-static where the release has it (Debian 12
# and 13), else qemu-user, which is static itself, with its binfmt_misc
# entries.
emulators=(qemu-user-static)
[[ $(apt-cache show qemu-user-static 2>/dev/null) == *Package:* ]] ||
	emulators=(qemu-user qemu-user-binfmt)
packages=()
for arch; do
	if [[ ! -f cmake/$arch.cmake ]]; then
		echo "FAIL: no toolchain file cmake/$arch.cmake" >&2
		exit 2
	fi
	packages+=("g++-$(toolchain "$arch" VORN_TRIPLE)")
	if [[ -n $(toolchain "$arch" VORN_QEMU_CPU) ]]; then
		packages+=("${emulators[@]}")
	else
		packages+=(libc6-i386 lib32stdc++6)
	fi
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
bash tests/install-deps.sh "${packages[@]}"

for arch; do
	[[ -z $(toolchain "$arch" VORN_QEMU_CPU) ]] || register "$arch"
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
	echo "$arch: built and proved in ${SECONDS}s"
done
