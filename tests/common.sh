# shellcheck shell=bash
# Sourced by the shell tests, each of which runs the vorn that VORN_BINARY
# names (an installed one, say) in place of the one it is given: what each
# needs on the machine, and a wait
# for a command for as long as it makes progress, so that a slow, loaded
# or emulated builder is waited for and a hung command is not.
#
# needs TEST TOOL ...
#   Fails TEST, naming every TOOL that is not on PATH, unless all are
#   (setsid, which patiently needs, is always one of them).
#
# patiently SECONDS COMMAND [ARG ...]
#   Runs COMMAND in a session of its own, standard input included, and
#   returns its status.  Once the session has slept through SECONDS in a
#   row (times VORN_PATIENCE, a whole number, 1 by default) with none of it
#   runnable and no CPU time spent, or has spent that much CPU time in
#   all, it is ended and the status is 124, as timeout(1) gives.
#
# message NAME [PART ...]
#   The line the tool writes for its message NAME (testlib/messages.hpp),
#   each word in capitals of its form replaced in turn by a PART.
#
# message_forms
#   Every message's form, "NAME<TAB>FORM" a line, in the table's order.

# The CPU clock ticks that the processes of session $1 have spent, and
# whether any of them is running or waiting to run, as "TICKS BUSY".
session_load() {
	local stat line fields ticks=0 busy=0
	for stat in /proc/[0-9]*/stat; do
		read -r line 2>/dev/null <"$stat" || continue
		# After the command name, which may hold anything: the state,
		# the parent, the group, the session, ... and from the 12th on
		# the process's and its reaped children's CPU times.
		read -r -a fields <<<"${line##*) }"
		[[ ${fields[3]} == "$1" ]] || continue
		ticks=$((ticks + fields[11] + fields[12] + fields[13] + fields[14]))
		[[ ${fields[0]} != [RDTt] ]] || busy=1
	done
	echo "$ticks $busy"
}

# The state of process $1 (R, S, Z, ...), or nothing once it is gone.
state_of() {
	local line
	read -r line 2>/dev/null <"/proc/$1/stat" || return 0
	line=${line##*) }
	echo "${line%% *}"
}

patiently() {
	local limit_ms=$(($1 * ${VORN_PATIENCE:-1} * 1000)) tick_ms
	shift
	tick_ms=$((1000 / $(getconf CLK_TCK)))
	# With job control off, as in a script, a background job leads no
	# group, so setsid makes its session without forking: $! leads it.
	setsid "$@" <&0 &
	local pid=$! asleep=0 spent=0 last=-1 ticks busy state status=0
	while state=$(state_of "$pid") && [[ -n $state && $state != Z ]]; do
		sleep 0.1
		read -r ticks busy < <(session_load "$pid")
		((last < 0)) || spent=$((spent + ticks - last))
		if ((busy || ticks > last && last >= 0)); then
			asleep=0
		else
			asleep=$((asleep + 100))
		fi
		last=$ticks
		if ((asleep >= limit_ms || spent * tick_ms >= limit_ms)); then
			kill -KILL -- "-$pid" 2>/dev/null || true
			wait "$pid" 2>/dev/null || true
			return 124
		fi
	done
	wait "$pid" || status=$?
	return "$status"
}

needs() {
	local test=$1 tool missing=()
	shift
	for tool in setsid "$@"; do
		command -v "$tool" >/dev/null || missing+=("$tool")
	done
	((${#missing[@]} == 0)) && return
	echo "FAIL: $test needs ${missing[*]}: tests/install-deps.sh installs them" >&2
	exit 1
}

# error_text NUMBER
#   The description of error NUMBER that the vorn under test gives in its
#   reports, as the helper built with it prints it: VORN_ERROR_TEXTS, where
#   VORN_BINARY names a vorn built apart, else $error_texts, the script's
#   own.  The numbers below 35 are the same on every Linux architecture.
error_text() {
	"${VORN_ERROR_TEXTS:-$error_texts}" "$1"
}

message_forms() {
	"${VORN_ERROR_TEXTS:-$error_texts}" --forms
}

message() {
	local name=$1 form word line=""
	shift
	form=$(message_forms | awk -F '\t' -v n="$name" '$1 == n { print $2 }')
	[[ -n $form ]] || { echo "FAIL: the tool has no message named $name" >&2 && return 1; }
	while [[ $form =~ ^([^[:alpha:]]*)([[:alpha:]]+)(.*)$ ]]; do
		line+=${BASH_REMATCH[1]} word=${BASH_REMATCH[2]} form=${BASH_REMATCH[3]}
		if [[ $word =~ ^[[:upper:]]+$ ]] && (($# > 0)); then
			line+=$1
			shift
		else
			line+=$word
		fi
	done
	printf '%s\n' "$line$form"
}
