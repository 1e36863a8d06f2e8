#!/usr/bin/env bash
# The manual page lints clean, quotes the usage text exactly as the binary
# prints it, and lists every message the binary can print.
#   manpage_test.sh VORN PAGE
set -euo pipefail
vorn=$1 page=$2
missing=()
for tool in groff man mandoc; do
	command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
	echo "FAIL: manual_page needs ${missing[*]}: tests/install-deps.sh installs them" >&2
	exit 1
fi
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

lint=$(groff -man -ww -z "$page" 2>&1) || true
[[ -z $lint ]] || bad "groff warns: $lint"
lint=$(mandoc -Tlint "$page" 2>&1) || bad "mandoc -Tlint: $lint"

text=$(MANWIDTH=250 man --nh --nj -l "$page" 2>/dev/null)

# The usage block sits between "The usage text is:" and EXAMPLES, indented.
quoted=$(sed -n '/The usage text is:/,/^EXAMPLES/p' <<<"$text" | sed '1d;$d' |
	sed 's/^           //' | sed '/./,$!d' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
printed=$("$vorn" -h 2>&1) || true
[[ $quoted == "$printed" ]] || bad "usage text differs:"$'\n'"$(diff <(echo "$quoted") <(echo "$printed"))"

# Provoke each message, then find its heading in the page with the variable
# parts named as the page names them, and any system reason in its text.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A pipe with no reader left, made before it is used: a FIFO opened for
# reading and writing lets the writing end open at once, and closing it
# leaves the writing end alone.
mkfifo "$work/fifo"
exec {reader}<>"$work/fifo"
exec {gone}>"$work/fifo"
exec {reader}<&-
messages=$(
	{
		"$vorn" || true
		"$vorn" x || true
		(exec -a vorn "$vorn" -q 3) || true
		(exec -a vorn "$vorn" -r) || true
		echo data | "$vorn" 3 3>&- || true
		echo data | "$vorn" 3 3>/dev/full || true
		(trap '' PIPE; echo data | "$vorn" 3 3>&$gone) || true
		(ulimit -f 1; trap '' XFSZ; head -c 5000 /dev/zero | "$vorn" 3 3>"$work/f") || true
		"$vorn" -r 9 3 </dev/null 9<&- || true
		"$vorn" 3 <"$work" || true
	} 2>&1 >/dev/null | grep -v -e '^vorn from' -e '^Copyright' -e '^Licensed' \
		-e '^Usage:' -e '^Options:' -e '^ -[hr] ' -e '^$' | LC_ALL=C sort -u
)
exec {gone}>&-
expected="Could not write all data: wrote 1024 of 4096 bytes
Error: Invalid fd 'x'
Error: No fds given
read: Bad file descriptor
read: Is a directory
vorn: invalid option -- 'q'
vorn: option requires an argument -- 'r'
write - closing fd: Bad file descriptor
write - closing fd: Broken pipe
write - closing fd: No space left on device"
[[ $messages == "$(LC_ALL=C sort <<<"$expected")" ]] ||
	bad "messages provoked differ from those expected:"$'\n'"$(diff <(echo "$expected") <(echo "$messages"))"
while IFS= read -r m; do
	heading=$(sed -E -e "s/Invalid fd '.*'/Invalid fd 'arg'/" \
		-e "s/^vorn: invalid option -- '.'/name: invalid option -- 'x'/" \
		-e "s/^vorn: option requires/name: option requires/" \
		-e 's/^(write - closing fd|read): .*/\1: reason/' \
		-e 's/wrote [0-9]+ of [0-9]+ bytes/wrote n of m bytes/' <<<"$m")
	grep -qFx "       $heading" <<<"$text" || bad "no heading '$heading' for '$m'"
	if [[ $heading == *": reason" ]]; then
		grep -qF "${m#*: }" <<<"$text" || bad "reason of '$m' not named"
	fi
done <<<"$messages"

((fail == 0)) && echo "manual page: 1 passed, 0 failed"
exit "$fail"
