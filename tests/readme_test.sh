#!/usr/bin/env bash
# What the README says of the tool it ships with: its usage block is what
# vorn -h prints, and every version it and the docs it links to (DOC ...)
# name, like the release notes' newest and the Debian package's, is the
# project's; its Messages table lists the form of each of the tool's
# messages, in order.
#
#   tests/readme_test.sh VORN VERSION README NEWS DEBIAN_CHANGELOG ERROR_TEXTS [DOC ...]
set -uo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} version=$2 readme=$3 news=$4 debian=$5 error_texts=$6
docs=("${@:7}")
needs readme
passed=0 failed=0
# The status is passed in, as "$?" is read before the message's own
# command substitutions run and reset it.
check() { # check STATUS WHAT
	if (($1 == 0)); then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		echo "FAIL: $2" >&2
	fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The plain block right after the line that introduces vorn -h.
awk '/^`vorn -h` prints/ {found = 1; next}
	found && /^```$/ {if (inside) exit; inside = 1; next}
	inside' "$readme" >"$work/block"
status=0
patiently 10 "$vorn" -h 2>"$work/usage" || status=$?
((status == 1))
check $? "vorn -h ends with status 1, not $status"
cmp -s "$work/block" "$work/usage"
check $? "the README's usage block is what vorn -h prints ($(wc -l <"$work/block") lines against $(wc -l <"$work/usage"))"
[[ -s $work/block ]]
check $? "the README has a usage block after \"\`vorn -h\` prints\""

# Every version of vorn the README and its docs name: in its usage block,
# the package file names, and the comparison table's "vorn X against".
grep -ohE 'version [0-9]+\.[0-9]+\.[0-9]+|vorn_[0-9]+\.[0-9]+\.[0-9]+_|vorn [0-9]+\.[0-9]+\.[0-9]+ against' \
	"$readme" "${docs[@]}" >"$work/named"
(($(wc -l <"$work/named") >= 4))
check $? "the README and its docs name the version in its usage block, two package names and the comparison ($(wc -l <"$work/named") found)"
while IFS= read -r named; do
	[[ $named =~ [0-9]+\.[0-9]+\.[0-9]+ && ${BASH_REMATCH[0]} == "$version" ]]
	check $? "the README's '$named' is not version $version$(
		[[ $named != *against ]] || echo ": rerun bench/compare.sh for the table")"
done <"$work/named"
[[ $(head -n 1 "$news") == "vorn ($version) "* ]]
check $? "NEWS opens with version $version: '$(head -n 1 "$news")'"
# The upstream tarball of the Debian package leaves debian/ out.
if [[ -e $debian ]]; then
	[[ $(head -n 1 "$debian") == "vorn ($version-"* ]]
	check $? "debian/changelog opens with a package of version $version: '$(head -n 1 "$debian")'"
fi

# The first column of the Messages table, against the tool's messages.
# shellcheck disable=SC2016 # the backquotes are the README's
awk '/^## Messages$/ {found = 1; next} found && /^## / {exit} found' "$readme" |
	sed -nE 's/^\| `([^`]*)` \|.*/\1/p' >"$work/listed"
message_forms | cut -f 2 >"$work/forms"
cmp -s "$work/listed" "$work/forms"
check $? "the README's Messages table lists the tool's messages in order:
$(diff "$work/forms" "$work/listed" | sed -n 's/^[<>]/  &/p')"

echo "readme: $passed passed, $failed failed"
((failed == 0))
