#!/usr/bin/env bash
# Runs the same scenarios with vorn, with tee writing to /dev/fd/N (the way
# people wire descriptors with it today) and, where tee has an option of
# its own for the case, with that option too; prints one table of what
# actually happened: the bytes each output got, the messages and the exit
# status.  It asserts nothing.
#
#   bench/compare.sh [VORN]
#
# VORN is the binary to compare (default: built into build-bench/).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
VORN=${1:-}
if [[ -z $VORN ]]; then
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null &&
		cmake --build build-bench -j "$(nproc)" --target vorn >/dev/null || exit 1
	VORN=build-bench/vorn
fi
VORN=$(realpath "$VORN")
export VORN
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=$work/in big=$work/big
head -c 100000 /dev/urandom >"$in"
head -c 4000000 /dev/urandom >"$big"
mkdir "$work/dir"

# fan TOOL FD...: the tool, writing its standard input to the descriptors.
# TOOL is vorn, or tee with its options joined by commas (tee,-a); tee,cat
# is cat writing its standard output to the first.
fan() {
	local words paths=()
	IFS=, read -r -a words <<<"$1"
	shift
	if [[ ${words[0]} == vorn ]]; then
		"$VORN" "$@"
	elif [[ ${words[1]:-} == stdout ]]; then
		# tee writing its standard output, which it does not open:
		# the first descriptor only.
		tee >&"$1"
	elif [[ ${words[1]:-} == cat ]]; then
		cat >&"$1"
	else
		for fd; do paths+=("/dev/fd/$fd"); done
		"${words[@]}" "${paths[@]}" >/dev/null
	fi
}
export -f fan

# got FILE [OF]: how much of the input (or of OF) the file holds.
got() {
	local want=${2:-$in} size
	size=$(stat -c %s "$1")
	if cmp -s "$1" "$want"; then
		echo "all $size bytes"
	elif cmp -s -n "$size" "$1" "$want"; then
		echo "$size of $(stat -c %s "$want") bytes"
	else
		echo "$size bytes, not the input"
	fi
}

# messages: stderr of the run, one line, the tool's own path shortened,
# without the shell's report of a tool that SIGXFSZ ended.
messages() {
	local text
	text=$(sed -e "s|$VORN|vorn|g" -e '/ File size limit exceeded/d' "$work/err" | awk 'NR > 1 { printf " / " } { printf "%s", $0 }')
	[[ -z $text ]] || printf '; "%s"' "$text"
}

# status CODE: "status CODE", or for a signal "status 128 + SIGNAME", as
# its number differs between architectures.
status() {
	if (($1 > 128)); then
		echo "status 128 + SIG$(kill -l "$(($1 - 128))")"
	else
		echo "status $1"
	fi
}

append() {
	printf 'old line\n' >"$work/f"
	fan "$1" 3 3>>"$work/f" <"$in" 2>"$work/err"
	local s=$?
	if printf 'old line\n' | cmp -s -n 9 - "$work/f"; then
		tail -c +10 "$work/f" >"$work/rest"
		echo "old line kept, then $(got "$work/rest"); $(status "$s")$(messages)"
	else
		echo "old line lost, file holds $(got "$work/f"); $(status "$s")$(messages)"
	fi
}

read_write() {
	head -c 150000 /dev/zero >"$work/f"
	fan "$1" 3 3<>"$work/f" <"$in" 2>"$work/err"
	local s=$?
	echo "file now $(stat -c %s "$work/f") bytes, input at its start: $(cmp -s -n 100000 "$work/f" "$in" && echo yes || echo no); $(status "$s")$(messages)"
}

peer() { # peer TOOL MODE REDIRECTION [INPUT]
	local input=${4:-$in}
	echo "$(bench/peer.py "$2" "$input" bash -c "fan $1 3 $3 <'$input'" 2>"$work/err")$(messages)"
}

# shellcheck disable=SC2016 # $PORT is the peer's, expanded in its shell
tcp() { peer "$1" tcp '3>/dev/tcp/127.0.0.1/$PORT'; }
socket_pair() { peer "$1" unix ''; }
seqpacket() { peer "$1" seqpacket ''; }
non_blocking_output() { peer "$1" nbpipe ''; }
non_blocking_socket() { peer "$1" nbsocket '' "$big"; }
stopped_socket() { peer "$1" stopped '' "$big"; }

# non_blocking_input TOOL MODE: nbinput (the writer pauses before its
# first piece) or nbready (the first piece is there at the start).
non_blocking_input() {
	local said
	said=$(bench/peer.py "${2:-nbinput}" "$in" bash -c "fan $1 3 3>'$work/f'" 2>"$work/err")
	echo "output has $(got "$work/f"); status ${said##*status }$(messages)"
}
non_blocking_input_ready() { non_blocking_input "$1" nbready; }

# A connection a supervisor accepts and passes at descriptor 3, as
# systemd's socket units do (LISTEN_FDS): vorn reads it with -r 3; tee
# can read only its standard input, so a shell must move it there, and
# /dev/fd/3 cannot be opened for a socket.
supervised() {
	command -v systemd-socket-activate >/dev/null ||
		{ echo "(systemd-socket-activate is not installed)"; return; }
	local sock=$work/listen command
	rm -f "$sock" "$work/g"
	case $1 in
	vorn) command=("$VORN" -r 3 1) ;;
	tee) command=(sh -c 'exec tee </dev/fd/3') ;;
	*) command=(sh -c 'exec tee <&3') ;; # the shell moves it to 0
	esac
	systemd-socket-activate -l "$sock" -a "${command[@]}" >"$work/g" 2>"$work/said" &
	local supervisor=$!
	python3 - "$sock" "$in" <<-'PY'
		import socket, sys, time
		for _ in range(100):
		    try:
		        c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); break
		    except OSError:
		        time.sleep(0.05)
		c.sendall(open(sys.argv[2], "rb").read()); c.close()
	PY
	sleep 1
	kill "$supervisor" 2>/dev/null
	wait "$supervisor" 2>/dev/null
	# The supervisor's own lines but the child's status.
	grep -v -E '^(Listening on|Communication attempt|Connection from|Spawned|Execing|Executing|Child )' \
		"$work/said" >"$work/err"
	local code
	code=$(sed -n 's/^Child [0-9]* died with code //p' "$work/said")
	echo "output $(got "$work/g"); status ${code:-?}$(messages)"
}

# Both outputs are files under the limit, SIGXFSZ at its default.
size_limit() {
	(ulimit -f 50 && env --default-signal=XFSZ bash -c \
		"fan $1 3 4 3>'$work/f' 4>'$work/g' <'$in' 2>'$work/err'") 2>/dev/null
	local s=$?
	echo "first file $(got "$work/f"), second $(got "$work/g"); $(status "$s")$(messages)"
}

# The limited file beside a pipe to a cat outside the limit, SIGXFSZ
# ignored.
size_limit_pipe() {
	rm -f "$work/fifo" && mkfifo "$work/fifo"
	cat "$work/fifo" >"$work/g" &
	(ulimit -f 50 && trap '' XFSZ && fan "$1" 3 4 3>"$work/f" 4>"$work/fifo" <"$in" 2>"$work/err")
	local s=$?
	wait $!
	echo "limited file $(got "$work/f"), pipe $(got "$work/g"); $(status "$s")$(messages)"
}

# beside TOOL REDIRECTION [INPUT]: descriptor 3 as REDIRECTION makes it, 4
# a file that should get all of INPUT (by default the 100000 bytes).  With
# reset=SIGNAL, that signal is at its default whatever this script got.
beside() {
	local input=${3:-$in}
	env ${reset:+--default-signal="$reset"} \
		bash -c "fan $1 3 4 $2 4>'$work/g' <'$input'" 2>"$work/err"
	local s=$?
	echo "other output $(got "$work/g" "$input"); $(status "$s")$(messages)"
}

reader_quits() { (trap '' PIPE && beside "$1" '3> >(head -c 1000 >/dev/null)' "$big"); }
reader_quits_default() {
	reset=PIPE beside "$1" '3> >(head -c 1000 >/dev/null)' "$big"
}
dev_full() { beside "$1" '3>/dev/full'; }

# An output pipe that nobody reads for two seconds holds up the other
# output: what that file holds after one.
unread_pipe() {
	env --default-signal=PIPE bash -c "fan $1 3 4 3> >(sleep 2) 4>'$work/g' <'$big'" \
		2>"$work/err" &
	sleep 1
	local held s
	held=$(stat -c %s "$work/g")
	wait $!
	s=$?
	echo "other output held at $held of $(stat -c %s "$big") bytes, then the reader quits; $(status "$s")$(messages)"
}
closed() { beside "$1" '3>&-'; }

directory_input() {
	fan "$1" 3 3>"$work/g" <"$work/dir" 2>"$work/err"
	local s=$?
	echo "output $(got "$work/g"); $(status "$s")$(messages)"
}

input_at_5() {
	if [[ $1 == vorn ]]; then
		"$VORN" -r 5 3 5<"$in" 3>"$work/g" </dev/null 2>"$work/err"
		local s=$?
		echo "with -r 5: output $(got "$work/g"); $(status "$s")$(messages)"
	else
		tee /dev/fd/3 5<"$in" <&5 3>"$work/g" >/dev/null 2>"$work/err"
		local s=$?
		echo "no option; with <&5: output $(got "$work/g"); $(status "$s")$(messages)"
	fi
}

# The scenarios: what the table calls it, its function, and the options of
# tee's own for the case, if it has any.
scenarios=(
	"append file (3>>log, with a line in it)|append|-a"
	"read-write descriptor (3<>file, larger than the input)|read_write|stdout"
	"TCP socket (3>/dev/tcp/...)|tcp|stdout"
	"AF_UNIX stream socket pair|socket_pair|stdout"
	"SOCK_SEQPACKET socket pair|seqpacket|stdout"
	"non-blocking output pipe, slow reader (as Node.js, CI runners and .NET leave one)|non_blocking_output|stdout cat"
	"non-blocking AF_UNIX stream socket, reader that comes late|non_blocking_socket|stdout"
	"AF_UNIX stream socket with a send time-out, writer stopped (SIGSTOP) and continued|stopped_socket|stdout"
	"non-blocking input pipe, writer that pauses before its first piece|non_blocking_input|"
	"non-blocking input pipe, first piece there at the start, then pauses|non_blocking_input_ready|"
	"two files at their size limit (ulimit -f 50 for both), SIGXFSZ at its default|size_limit|--output-error=warn"
	"file at its size limit (ulimit -f 50), SIGXFSZ ignored, and a pipe out of the limit|size_limit_pipe|--output-error=warn"
	"output pipe nobody reads for 2 s, and a file|unread_pipe|"
	"reader that quits, SIGPIPE at its default, and a file|reader_quits_default|-p"
	"reader that quits, SIGPIPE ignored, and a file|reader_quits|-p --output-error=warn"
	"/dev/full, and a file|dev_full|--output-error=warn"
	"closed descriptor, and a file|closed|--output-error=warn"
	"input is a directory|directory_input|"
	"input from descriptor 5|input_at_5|"
	"connection a supervisor passes at descriptor 3 (systemd-socket-activate --accept)|supervised|shell"
)
echo "Input: $(stat -c %s "$in") random bytes ($(stat -c %s "$big") for the readers that quit or stall, and the stopped writer)."
echo "vorn $("$VORN" -h 2>&1 | sed -n '1s/.*version //p'); $(tee --version | head -n 1)."
echo
echo "| scenario | vorn | tee /dev/fd/N | tee's own option, or cat |"
echo "|---|---|---|---|"
for s in "${scenarios[@]}"; do
	IFS='|' read -r title run options <<<"$s"
	own=()
	for option in $options; do
		label="tee $option"
		[[ $option != stdout ]] || label="tee >&3 (its standard output)"
		[[ $option != cat ]] || label="cat >&3"
		[[ $option != shell ]] || label="sh -c 'tee <&3'"
		own+=("$label: $($run "tee,$option")")
	done
	((${#own[@]})) || own=("(none)")
	printf '| %s | %s | %s | %s |\n' "$title" "$($run vorn)" "$($run tee)" "$(printf '%s / ' "${own[@]}" | sed 's| / $||')"
done
