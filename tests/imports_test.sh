#!/usr/bin/env bash
# The relay calls nothing that its simulation and its fault build do not
# stand in for: every symbol the relay's object file imports is one of
# the wrapped calls (VORN_WRAPPED_CALLS), or one of the few that make no
# call of the kernel the relay's outcome could hang on: the reports'
# stdio, errno, the stack protector and the ABI's own symbols.  A relay
# that called pause, readv or sendmsg would escape the model checker,
# which could then neither answer nor judge it.
#
#   tests/imports_test.sh NM OBJECT CALL ...
set -uo pipefail
nm=$1 object=$2
shift 2
wrapped=" $* "
imports=$("$nm" -u "$object") || { echo "FAIL: $nm -u $object" >&2; exit 1; }
escaped=()
while read -r _ symbol; do
	[[ $wrapped == *" $symbol "* ]] && continue
	case $symbol in
	perror | fprintf | __fprintf_chk | stderr) ;;         # the reports
	__errno_location) ;;                                   # errno
	__stack_chk_fail | __stack_chk_fail_local | __stack_chk_guard) ;;
	_GLOBAL_OFFSET_TABLE_ | _gp_disp | __aeabi_* | __gnu_mcount_nc) ;;
	*) escaped+=("$symbol") ;;
	esac
done <<<"$imports"
if ((${#escaped[@]})); then
	echo "FAIL: the relay imports what the simulation does not answer: ${escaped[*]}" >&2
	exit 1
fi
echo "the relay imports only wrapped calls and reporting: $(awk '{print $2}' <<<"$imports" | xargs)"
