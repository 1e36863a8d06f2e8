#!/usr/bin/env bash
# Measures vorn against the floor of its design (bench/floor.c: one read of
# 4096 bytes, one write per output, nothing else), against tee writing to
# standard output and /dev/fd/N, and against cat for one output.  Runs
# every case's commands interleaved, several times, and reports medians as
# a table, a CSV file and a plot.
#
#   bench/run.sh [--size BYTES] [--reps N] [--startup-runs N] [--out DIR]
#
# BYTES may end in K, M or G (default 1G per run).  DIR (default
# build-bench/results) receives bench.csv and bench.png; the figures
# tracked in docs/ change only when someone copies a run there.
set -euo pipefail
cd "$(dirname "$0")/.."

size=1G reps=5 startup_runs=2000 out=build-bench/results
while (($#)); do
	case $1 in
	--size) size=$2 ;;
	--reps) reps=$2 ;;
	--startup-runs) startup_runs=$2 ;;
	--out) out=$2 ;;
	*) echo "usage: $0 [--size BYTES] [--reps N] [--startup-runs N] [--out DIR]" >&2; exit 2 ;;
	esac
	shift 2
done
bytes=$(numfmt --from=iec "$size")

bin=build-bench
cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVORN_BENCH=ON >/dev/null
cmake --build "$bin" -j "$(nproc)" --target vorn bench_floor bench_drive >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$bytes" /dev/urandom >"$work/input"
head -c 64K /dev/urandom >"$work/small"
mkdir -p "$out"

# command_for NAME K ARRAY: set ARRAY to the command for K outputs at
# descriptors 3 to K+2 (descriptor 1 is the first of them too): tee writes
# the first to standard output and opens the others by their /dev/fd names.
command_for() {
	local -n into=$3
	local fds
	mapfile -t fds < <(seq 3 $(($2 + 2)))
	case $1 in
	vorn) into=("$bin/vorn" "${fds[@]}") ;;
	floor) into=("$bin/bench_floor" "${fds[@]}") ;;
	tee) into=(tee) && for fd in "${fds[@]:1}"; do into+=("/dev/fd/$fd"); done ;;
	cat) into=(cat) ;;
	esac
}

cmd=()

# Every case once: input, outputs, k.
cases=()
for input in file pipe; do
	for output in null pipe; do
		for k in 1 2 4 8 16; do
			cases+=("$input $output $k")
		done
	done
done

raw=$work/raw
for ((rep = 1; rep <= reps; rep++)); do
	for c in "${cases[@]}"; do
		read -r input output k <<<"$c"
		commands=(vorn floor tee)
		((k == 1)) && commands+=(cat)
		for name in "${commands[@]}"; do
			command_for "$name" "$k" cmd
			read -r secs rss < <("$bin/bench_drive" "$input" "$output" "$k" "$work/input" "${cmd[@]}")
			echo "$c $name $secs $rss" >>"$raw"
		done
	done
done

# Start-up: the mean of many runs on empty input, interleaved the same way.
for ((rep = 1; rep <= reps; rep++)); do
	for name in vorn floor tee cat; do
		command_for "$name" 1 cmd
		echo "startup $name $("$bin/bench_drive" startup "$startup_runs" "${cmd[@]}")" >>"$work/startup"
	done
done

# A small relay, where start-up dominates: 64 KiB from a file through two
# /dev/null outputs, the commands interleaved run by run.
small_runs=$(((startup_runs + 3) / 4))
for ((run = 1; run <= small_runs; run++)); do
	for name in vorn floor tee; do
		command_for "$name" 2 cmd
		read -r secs _ < <("$bin/bench_drive" file null 2 "$work/small" "${cmd[@]}")
		echo "$name $secs" >>"$work/small_times"
	done
done

# Medians of MiB/s of input per case and command; the peak RSS is the
# largest seen.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
csv=$out/bench.csv
echo "input,output,k,vorn_mibs,floor_mibs,tee_mibs,cat_mibs,vorn_over_floor,vorn_over_tee" >"$csv"
for c in "${cases[@]}"; do
	read -r input output k <<<"$c"
	row="$input,$output,$k"
	declare -A m=()
	for name in vorn floor tee cat; do
		m[$name]=$(awk -v i="$input" -v o="$output" -v k="$k" -v c="$name" -v b="$bytes" \
			'$1 == i && $2 == o && $3 == k && $4 == c { print b / 1048576 / $5 }' "$raw" | median)
		row+=",${m[$name]}"
	done
	row+=",$(awk -v a="${m[vorn]}" -v b="${m[floor]}" 'BEGIN { printf "%.3f", a / b }')"
	row+=",$(awk -v a="${m[vorn]}" -v b="${m[tee]}" 'BEGIN { printf "%.3f", a / b }')"
	unset m
	echo "$row" >>"$csv"
done

printf '\nvorn, %s per run, median of %d runs (MiB/s of input)\n\n' "$size" "$reps"
awk -F, 'NR == 1 { printf "%-6s %-6s %3s %8s %8s %8s %8s %11s %10s\n", "input", "output", "k", "vorn", "floor", "tee", "cat", "vorn/floor", "vorn/tee"; next }
	{ printf "%-6s %-6s %3d %8.0f %8.0f %8.0f %8s %11.3f %10.3f\n", $1, $2, $3, $4, $5, $6, ($7 == "" ? "-" : sprintf("%.0f", $7)), $8, $9 }' "$csv"

printf '\nstart-up on empty input (microseconds per run, median of %d means of %d runs)\n' "$reps" "$startup_runs"
for c in vorn floor tee cat; do
	printf '%-6s %8.1f\n' "$c" "$(awk -v c="$c" '$2 == c { print $3 * 1e6 }' "$work/startup" | median)"
done
printf '\n64 KiB through two outputs (microseconds per run, median of %d runs)\n' "$small_runs"
for c in vorn floor tee; do
	printf '%-6s %8.1f\n' "$c" "$(awk -v c="$c" '$1 == c { print $2 * 1e6 }' "$work/small_times" | median)"
done
printf '\npeak RSS (KiB, as wait4 reports it)\n'
for c in vorn floor tee cat; do
	printf '%-6s %8d\n' "$c" "$(awk -v c="$c" '$4 == c && $6 > m { m = $6 } END { print m }' "$raw")"
done

if command -v gnuplot >/dev/null; then
	gnuplot <<-PLOT
		set terminal pngcairo size 1000,700 noenhanced
		set output "$out/bench.png"
		set datafile separator ","
		set multiplot layout 2,2 title "Throughput against outputs, $size per run ($(nproc) cores)"
		set logscale x 2
		set xtics (1, 2, 4, 8, 16)
		set xrange [0.8:20]
		set yrange [0:*]
		set xlabel "outputs (k)"
		set ylabel "MiB/s of input"
		set key top right
		do for [c in "file,null file,pipe pipe,null pipe,pipe"] {
			i = strstrt(c, ",")
			set title sprintf("input from a %s, outputs to %s", c[1:i-1], c[i+1:] eq "null" ? "/dev/null" : "pipes")
			plot "$csv" using (strcol(1).",".strcol(2) eq c ? \$3 : 1/0):4 with linespoints title "vorn", \
			     "" using (strcol(1).",".strcol(2) eq c ? \$3 : 1/0):5 with linespoints title "floor", \
			     "" using (strcol(1).",".strcol(2) eq c ? \$3 : 1/0):6 with linespoints title "tee", \
			     "" using (strcol(1).",".strcol(2) eq c ? \$3 : 1/0):7 with points pt 7 title "cat"
		}
		unset multiplot
	PLOT
	echo "plot: $out/bench.png"
else
	echo "gnuplot not found: no plot" >&2
fi
echo "csv:  $csv"
