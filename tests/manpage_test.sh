#!/usr/bin/env bash
# The manual page lints clean, quotes the usage text exactly as the binary
# prints it, and lists every message the binary can print.
#   manpage_test.sh VORN PAGE ERROR_TEXTS
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} page=$2 error_texts=$3
needs manual_page groff man mandoc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A failure is said on the script's own stderr and kept in a file, as
# some come from subshells whose stderr is being read.
exec {stderr}>&2
bad() { echo "FAIL: $*" >&"$stderr"; echo "$*" >>"$work/failures"; }

lint=$(groff -man -ww -z "$page" 2>&1) || true
[[ -z $lint ]] || bad "groff warns: $lint"
lint=$(mandoc -Tlint "$page" 2>&1) || bad "mandoc -Tlint: $lint"

text=$(MANWIDTH=250 man --nh --nj -l "$page" 2>/dev/null)

# The usage block sits between "The usage text is:" and EXAMPLES, indented
# by as much as its first line.  groff's versions indent a page by
# different amounts (1.24 by 5 columns, earlier ones by 7), so the indents
# are read off the page: that of the usage block, and that of a section's
# text, such as the first line under NAME.
block=$(sed -n '/The usage text is:/,/^EXAMPLES/p' <<<"$text" | sed '1d;$d')
indent=$(awk 'NF { match($0, /^ */); print RLENGTH; exit }' <<<"$block")
quoted=$(awk -v n="${indent:-0}" '{ print substr($0, n + 1) }' <<<"$block" | sed '/./,$!d' |
	sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
body=$(awk '/^NAME$/ { getline; match($0, /^ */); print RLENGTH; exit }' <<<"$text")
[[ -n $indent && -n $body ]] || bad "no usage block or no NAME section in the page"
body=$(printf '%*s' "${body:-0}" '')
# Every vorn this script starts must end with the status it must, and
# may stall for 10 s on the way, or for 2 once anything has failed.
vorn_as() { # vorn_as STATUS [ARG ...]
	local want=$1 status=0 limit=10
	shift
	[[ ! -e $work/failures ]] || limit=2
	patiently "$limit" "$vorn" "$@" || status=$?
	((status == want)) || bad "vorn $* ended with status $status, not $want"
}
printed=$(vorn_as 1 -h 2>&1)
[[ $quoted == "$printed" ]] || bad "usage text differs:"$'\n'"$(diff <(echo "$quoted") <(echo "$printed"))"

# Provoke each message, then find its heading in the page with the variable
# parts named as the page names them, and any system reason in its text.
# A pipe with no reader left, made before it is used: a FIFO opened for
# reading and writing lets the writing end open at once, and closing it
# leaves the writing end alone.
mkfifo "$work/fifo"
# The binary found on the PATH as "vorn", for the C library's messages.
mkdir "$work/bin" && ln -s "$(realpath "$vorn")" "$work/bin/vorn"
exec {reader}<>"$work/fifo"
exec {gone}>"$work/fifo"
exec {reader}<&-
messages=$(
	{
		vorn_as 1
		vorn_as 1 x
		PATH=$work/bin:$PATH vorn=vorn vorn_as 1 -q 3
		PATH=$work/bin:$PATH vorn=vorn vorn_as 1 -r
		echo data | vorn_as 0 3 3>&-
		echo data | vorn_as 0 3 3>/dev/full
		(trap '' PIPE; echo data | vorn_as 0 3 3>&$gone)
		(ulimit -f 1; trap '' XFSZ; head -c 5000 /dev/zero | vorn_as 0 3 3>"$work/f")
		vorn_as 1 -r 9 3 </dev/null 9<&-
		vorn_as 1 3 <"$work"
	} 2>&1 >/dev/null | grep -v -e '^vorn from' -e '^Copyright' -e '^Licensed' \
		-e '^Usage:' -e '^Options:' -e '^ -[hr] ' -e '^$' | LC_ALL=C sort -u
)
exec {gone}>&-
# What each provocation above must say, in the tool's words.
expected="$(message short_write 1024 4096)
$(message invalid_fd x)
$(message no_fds)
$(message read_failed "$(error_text 9)")
$(message read_failed "$(error_text 21)")
$(message invalid_option vorn q)
$(message missing_argument vorn)
$(message write_failed "$(error_text 9)")
$(message write_failed "$(error_text 32)")
$(message write_failed "$(error_text 28)")"
[[ $messages == "$(LC_ALL=C sort <<<"$expected")" ]] ||
	bad "messages provoked differ from those expected:"$'\n'"$(diff <(echo "$expected") <(echo "$messages"))"
# Every message has its heading: its form with the parts that vary in
# lower case, as the page sets them in italics.
while IFS=$'\t' read -r name form; do
	heading=$(sed -E 's/(^|[^[:alpha:]])([[:upper:]]+)($|[^[:alpha:]])/\1\L\2\E\3/g' <<<"$form")
	grep -qFx "$body$heading" <<<"$text" || bad "no heading '$heading' for the message $name"
done < <(message_forms)
# And the reasons the provocations gave are named in the page's text.
while IFS=$'\t' read -r name form; do
	[[ $form == *REASON ]] || continue
	while IFS= read -r m; do
		[[ $m != "${form%REASON}"* ]] ||
			grep -qF "${m#"${form%REASON}"}" <<<"$text" || bad "reason of '$m' not named"
	done <<<"$messages"
done < <(message_forms)

[[ -e $work/failures ]] && exit 1
echo "manual page: 1 passed, 0 failed"
