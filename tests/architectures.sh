# shellcheck shell=bash
# Sourced by the scripts that build for other architectures: the one list
# of each Debian suite's release architectures, and what building and
# running for them needs.
#
# release_architectures SUITE
#   The suite's release architectures but amd64, which the main build is,
#   each the name of a cmake/ARCH.cmake; status 1 for a suite not known.
#
# this_suite
#   This machine's Debian suite, by its codename (bookworm if it says none).
#
# toolchain ARCH VAR
#   What cmake/ARCH.cmake sets VAR to (VORN_TRIPLE, VORN_DEB_ARCH, ...).
#
# prepare ARCH ...
#   Installs what building for each ARCH and running its binaries needs,
#   when missing: its cross compiler, which brings the target's C and C++
#   libraries, its musl-dev through multiarch, the emulator, and for i386
#   the 32-bit libraries that amd64 ships; and registers the emulator with
#   binfmt_misc, so that a foreign binary is exec'd as a native one is.
#   As root directly, through sudo otherwise.
release_architectures() {
	case $1 in
	bookworm) echo i386 arm64 armhf armel mipsel mips64el ppc64el riscv64 s390x ;;
	trixie) echo i386 arm64 armhf armel ppc64el riscv64 s390x ;;
	forky | sid) echo i386 arm64 armhf loong64 ppc64el riscv64 s390x ;;
	*) return 1 ;;
	esac
}

this_suite() {
	local codename
	codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
	echo "${codename:-bookworm}"
}

toolchain() { sed -n "s/^set($2 \([^ )]*\)).*/\1/p" "cmake/$1.cmake"; }

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

# The emulator for a foreign binary of ARCH, registered with binfmt_misc.
register() {
	local cpu conf binfmt=/proc/sys/fs/binfmt_misc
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

prepare() {
	local arch deb packages=() emulators=(qemu-user-static)
	# qemu-user-static where the release has it (Debian 12 and 13), else
	# qemu-user, which is static itself, with its binfmt_misc entries.
	[[ $(apt-cache show qemu-user-static 2>/dev/null) == *Package:* ]] ||
		emulators=(qemu-user qemu-user-binfmt)
	for arch; do
		if [[ ! -f cmake/$arch.cmake ]]; then
			echo "FAIL: no toolchain file cmake/$arch.cmake" >&2
			exit 2
		fi
		# The target's musl-dev comes from its own architecture's archive.
		deb=$(toolchain "$arch" VORN_DEB_ARCH)
		dpkg --print-foreign-architectures | grep -qx "$deb" ||
			"${as_root[@]}" dpkg --add-architecture "$deb"
		packages+=("g++-$(toolchain "$arch" VORN_TRIPLE)" "musl-dev:$deb")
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
	done
}
