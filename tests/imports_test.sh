#!/usr/bin/env bash
# The relay calls nothing that its simulation and its fault build do not
# stand in for: every symbol the relay's object files import, but those
# they define for each other, is one of the wrapped calls
# (VORN_WRAPPED_CALLS), or one of the few that make no call of the kernel
# the relay's outcome could hang on: the reports' error descriptions and
# copies, errno, the stack protector and the ABI's own symbols.  A relay
# that called pause, readv or sendmsg would escape the model checker,
# which could then neither answer nor judge it.
#
#   tests/imports_test.sh NM 'CALL ...' OBJECT ...
set -uo pipefail
nm=$1 wrapped=" $2 "
shift 2
imports=$("$nm" -u "$@") || { echo "FAIL: $nm -u $*" >&2; exit 1; }
defined=" $("$nm" --defined-only "$@" | awk 'NF == 3 {print $3}' | xargs) "
escaped=() seen=()
while read -r _ symbol; do
	[[ -n $symbol && $defined != *" $symbol "* ]] || continue
	seen+=("$symbol")
	[[ $wrapped == *" $symbol "* ]] && continue
	case $symbol in
	strerrordesc_np | strerror | strlen | memcpy | __memcpy_chk) ;; # the reports
	__errno_location) ;;                                   # errno
	__stack_chk_fail | __stack_chk_fail_local | __stack_chk_guard) ;;
	_GLOBAL_OFFSET_TABLE_ | _gp_disp | .TOC. | __aeabi_* | __gnu_mcount_nc) ;;
	__udivdi3 | __umoddi3 | __divdi3 | __moddi3) ;; # 64-bit division on 32-bit
	*) escaped+=("$symbol") ;;
	esac
done < <(grep -v ':$' <<<"$imports")
if ((${#escaped[@]})); then
	echo "FAIL: the relay imports what the simulation does not answer: ${escaped[*]}" >&2
	exit 1
fi
echo "the relay imports only wrapped calls and reporting: $(printf '%s\n' "${seen[@]}" | sort -u | xargs)"
