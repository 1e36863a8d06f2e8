#!/usr/bin/env bash
# The relay keeps nothing from one run to the next: its object files
# define no writable data (.data, .bss, thread-local or not, of any size
# but 0), so every run of it starts from the same state.  The explorer
# runs many cases in one process and takes each to start afresh: a relay
# with a static count of its waits, say, or a descriptor it remembers,
# would carry what one case left into the next, where the explorer could
# pass it and no single run of the tool would show it.  Data written only
# by the loader's relocations (.data.rel.ro) is not state.
#
#   tests/stateless_test.sh OBJDUMP OBJECT ...
set -uo pipefail
objdump=$1
shift
headers=$("$objdump" -h "$@") || { echo "FAIL: $objdump -h $*" >&2; exit 1; }
object='' name='' size=0 state=()
while read -r line; do
	case $line in
	*": "*"file format"*) object=${line%%:*} ;;
	[0-9]*) read -r _ name size _ <<<"$line" ;;
	*ALLOC*)
		if [[ $line != *READONLY* && $line != *CODE* && $name != .data.rel.ro* ]] &&
			((16#$size != 0)); then
			state+=("${object##*/} $name, $((16#$size)) bytes")
		fi
		name=''
		;;
	esac
done <<<"$headers"
if ((${#state[@]})); then
	printf 'FAIL: the relay keeps state between runs in %s\n' "${state[@]}" >&2
	exit 1
fi
echo "the relay defines no writable data in $# object files"
