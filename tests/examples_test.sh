#!/usr/bin/env bash
# Every example of the README's usage and of the manual page runs as
# written, with vorn on the PATH, in a folder that holds the files the
# examples name, and leaves what it promises.
#   examples_test.sh VORN README PAGE ERROR_TEXTS
set -euo pipefail
# shellcheck source=tests/common.sh
source "$(dirname "$0")/common.sh"
vorn=${VORN_BINARY:-$1} readme=$2 page=$3 error_texts=$4
# Run from a make (make test, a package build), the examples would
# inherit its level and flags, and the README's make would then announce
# each directory it enters.  They are run as a user types them.
unset MAKELEVEL MAKEFLAGS MFLAGS MAKEOVERRIDES
needs examples gzip make python3 sha256sum md5sum
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$(realpath "$vorn")" "$work/bin/vorn"

# The README's shell examples: the lines of its sh blocks under Usage,
# comments left out, one example a line.
readme_examples() {
	awk '/^## /{usage = ($0 == "## Usage")} /^```/{inside = usage && !inside && $0 == "```bash"; next}
		inside && !/^#/ && NF' "$1"
}

# The manual page's examples, under EXAMPLES and CAVEATS: each block
# between .EX and .EE, unescaped; a Python block is one example, each
# line of another one of its own.  Examples are separated by NUL bytes.
page_examples() {
	awk '/^\.SH /{keep = ($2 == "EXAMPLES" || $2 == "CAVEATS")}
		/^\.EX/{block = ""; inside = keep; next}
		/^\.EE/{if (inside) printf "%s%c", block, 0; inside = 0; next}
		inside {block = block $0 "\n"}' "$1" |
		sed -z -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' |
		while IFS= read -r -d '' block; do
			if [[ $block == import* ]]; then
				printf '%s\0' "python3 - <<'PY'"$'\n'"${block}PY"
			else
				while IFS= read -r line; do
					[[ -z $line ]] || printf '%s\0' "$line"
				done <<<"$block"
			fi
		done
}

passed=0 failed=0
fail() {
	failed=$((failed + 1))
	echo "FAIL: $example"$'\n'"  $*" >&2
	[[ ! -s $dir/err ]] || sed 's/^/  stderr: /' "$dir/err" | head -n 5 >&2
}
same() { cmp -s "$1" "$2" || { fail "$3: $(stat -c %s "$1") bytes, want $(stat -c %s "$2")"; return 1; }; }
digest_of() { # digest_of SUMFILE PROGRAM: PROGRAM -c takes the sum file for image.iso
	[[ $(cut -d ' ' -f 1 "$dir/$1") == $("$2" <"$dir/image.iso" | cut -d ' ' -f 1) ]] ||
		{ fail "$1 does not hold the digest of image.iso"; return 1; }
	if ! grep -q ' image\.iso$' "$dir/$1" || ! (cd "$dir" && "$2" -c --quiet "$1" >/dev/null 2>&1); then
		fail "$2 -c cannot check image.iso with $1"
		return 1
	fi
}

said() { # said TEXT: stderr holds TEXT, one line, or nothing for ''
	[[ $(cat "$dir/err") == "$1" ]] || { fail "stderr is not '$1'"; return 1; }
}

# What each example must leave, chosen by what it names; an example that
# no check knows fails, so a new example comes with its check.  Only the
# reader that quits makes vorn say something.
check() {
	case $example in
	*numbers.txt*) said "$(message write_failed "$(error_text 32)")" ;; # EPIPE
	*) said "" ;;
	esac || return 1
	case $example in
	*build.log.gz*)
		same "$dir/out" "$dir/made" "standard output" &&
			same "$dir/build.log" "$dir/made" build.log &&
			zcat "$dir/build.log.gz" >"$dir/unzipped" &&
			same "$dir/unzipped" "$dir/made" "build.log.gz, uncompressed" ;;
	*copy.txt*)
		printf 'hello, fan-out\n' >"$dir/hello"
		same "$dir/out" "$dir/hello" "standard output" &&
			same "$dir/copy.txt" "$dir/hello" copy.txt ;;
	*copy.bin*)
		same "$dir/out" "$dir/input.bin" "standard output" &&
			same "$dir/copy.bin" "$dir/input.bin" copy.bin ;;
	*iso.md5*) digest_of iso.sha256 sha256sum && digest_of iso.md5 md5sum ;;
	*iso.sha256*) digest_of iso.sha256 sha256sum ;;
	*numbers.txt*)
		seq 1000000 >"$dir/seq"
		same "$dir/numbers.txt" "$dir/seq" numbers.txt &&
			printf '1\n' >"$dir/one" && same "$dir/out" "$dir/one" "standard output" ;;
	*subprocess*)
		printf "%s\n" "b'hello\\n' b'hello\\n' 0" >"$dir/want"
		same "$dir/out" "$dir/want" "what the program prints" ;;
	*) fail "no check for this example" ;;
	esac
}

run() {
	local status=0
	dir=$(mktemp -d "$work/run.XXXX")
	# The build leaves a process behind, as a build may (a server, a cache
	# daemon), its output elsewhere: one that held a descriptor of the
	# example's would hold the example open for as long.
	printf 'all:\n\t@seq 3000\n\t@(sleep 20 </dev/null >/dev/null 2>&1 &)\n' >"$dir/Makefile"
	seq 3000 >"$dir/made"
	head -c 100000 /dev/urandom >"$dir/input.bin"
	head -c 5000000 /dev/urandom >"$dir/image.iso"
	# Each may stall for 10 s, and for 2 once one has failed: a broken
	# vorn is not waited for again and again.
	local limit=$((failed ? 2 : 10))
	(cd "$dir" && PATH=$work/bin:$PATH patiently "$limit" bash -c "$example" \
		>"$dir/out" 2>"$dir/err" </dev/null) || status=$?
	if ((status != 0)); then
		fail "exit status $status$( ((status != 124)) || echo ": stopped after a stall of $limit s")"
	elif check; then
		passed=$((passed + 1))
	fi
}

count=0
while IFS= read -r -d '' example; do
	count=$((count + 1))
	run
done < <(readme_examples "$readme" | tr '\n' '\0'; page_examples "$page")
((count >= 8)) || { echo "FAIL: found only $count examples" >&2; exit 1; }
echo "examples: $passed passed, $failed failed"
((failed == 0))
