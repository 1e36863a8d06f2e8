#!/usr/bin/env bash
# tests/readme_test.sh fails where what it guards is wrong: each row below
# spoils one copy of the README, NEWS or the Debian changelog, and the
# check must fail on it, naming what is wrong; the unspoiled copies pass.
#
#   tests/readme_faults_test.sh VORN VERSION README NEWS DEBIAN_CHANGELOG ERROR_TEXTS [DOC ...]
set -euo pipefail
vorn=${VORN_BINARY:-$1} version=$2 readme=$3 news=$4 debian=$5 error_texts=$6
docs=("${@:7}")
check=$(dirname "$0")/readme_test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
next=${version%.*}.$((${version##*.} + 1))

# Each row: what it spoils, the sed script that spoils it, and the words
# readme_test.sh's report must hold.
rows=(
	"README|/^Usage: vorn/,/^\`\`\`\$/s/-r fd /-r FD /|the README's usage block is what vorn -h prints"
	"README|/^vorn from kestrum version/s/version $version/version $next/|'version $next' is not version $version"
	"README|s/vorn_${version}_/vorn_${next}_/|'vorn_${next}_' is not version $version"
	"README|s/\`read: REASON\`/\`read - REASON\`/|the README's Messages table lists the tool's messages in order"
	"NEWS|1s/($version)/($next)/|NEWS opens with version $version"
	"debian|1s/($version-/($next-/|debian/changelog opens with a package of version $version"
)

passed=0 failed=0
run() { # run README NEWS DEBIAN: readme_test.sh's status, its report in $work/said
	local status=0
	bash "$check" "$vorn" "$version" "$1" "$2" "$3" "$error_texts" "${docs[@]}" >"$work/said" 2>&1 || status=$?
	return "$status"
}
if run "$readme" "$news" "$debian"; then
	passed=$((passed + 1))
else
	failed=$((failed + 1))
	echo "FAIL: the unspoiled files fail:" >&2 && sed 's/^/  /' "$work/said" >&2
fi
for row in "${rows[@]}"; do
	IFS='|' read -r which script want <<<"$row"
	copies=("$readme" "$news" "$debian")
	case $which in README) i=0 ;; NEWS) i=1 ;; *) i=2 ;; esac
	# The upstream tarball has no debian/, and readme_test.sh no check of it.
	[[ -e ${copies[i]} ]] || continue
	sed "$script" "${copies[i]}" >"$work/spoiled"
	if cmp -s "$work/spoiled" "${copies[i]}"; then
		failed=$((failed + 1))
		echo "FAIL: '$script' changes nothing in $which: the row no longer spoils it" >&2
		continue
	fi
	copies[i]=$work/spoiled
	if run "${copies[@]}"; then
		failed=$((failed + 1))
		echo "FAIL: readme_test.sh passes with $which spoiled by '$script'" >&2
	elif ! grep -qF -- "$want" "$work/said"; then
		failed=$((failed + 1))
		echo "FAIL: with $which spoiled by '$script', readme_test.sh does not say '$want':" >&2
		sed 's/^/  /' "$work/said" >&2
	else
		passed=$((passed + 1))
	fi
done
echo "readme faults: $passed passed, $failed failed"
((failed == 0))
