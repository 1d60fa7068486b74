#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Build the benchmarks in a Release folder, run them (figures per operation
# and the ratio table, every ratio taken round by round), then measure where
# the brindle IPv4 run spends its instructions: in the pool, or formatting
# and writing its lines.
#
# Environment:
#   BENCH_BUILD      build folder (default build-bench)
#   BENCH_ARGS       more arguments for the benchmark program, after the
#                    default ones (5 repetitions, interleaved at random,
#                    medians only, for what Google Benchmark runs), so a
#                    later flag overrides a default: e.g.
#                    "--benchmark_filter=getip" (the rounds honour it too)
#   BENCH_CPU        the CPU the run is pinned to (default: the last one),
#                    so that every round runs on the same core and caches;
#                    "none" leaves the run unpinned
#   GWBENCH_ROUNDS   rounds per measurement (default 11)
#   GWBENCH_MAX_BITS 20 leaves out the pools of 2^24 members; they take
#                    about 6 GiB at the peak, and the run leaves them out by
#                    itself when less than 10 GiB of memory is available
#   BENCH_CALLGRIND  0 skips the callgrind measurement of brindle
#   JOBS             parallel build jobs (default: the number of CPUs)
set -euo pipefail

cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build-bench}
jobs=$(sh scripts/jobs.sh)
read -r -a bench_args <<<"--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true ${BENCH_ARGS:-}"
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || echo 0)
if [ -z "${GWBENCH_MAX_BITS:-}" ] && [ "${avail_kib:-0}" -lt $((10 * 1024 * 1024)) ]; then
	echo "less than 10 GiB of memory available: pools of 2^24 members left out"
	export GWBENCH_MAX_BITS=20
fi

cmake --preset bench -B "$build" -DGWCORE_WERROR="$(sh scripts/werror.sh)" >/dev/null
cmake --build "$build" -j "$jobs" --target gwcore_bench gwcore_brindle >/dev/null

thp=$(sed 's/.*\[\(.*\)\].*/\1/' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $((avail_kib / 1024 / 1024)) GiB available, transparent huge pages: $thp"
echo
cpu=${BENCH_CPU:-$(($(nproc 2>/dev/null || echo 1) - 1))}
pin=()
if [ "$cpu" != none ] && command -v taskset >/dev/null; then
	pin=(taskset -c "$cpu")
	echo "pinned to CPU $cpu"
fi
# Colour only on a terminal: the program decides, as --benchmark_color=auto does.
"${pin[@]}" "$build/bench/gwbench" "${bench_args[@]}"
cmake --build "$build" -j "$jobs" --target gwcore_bench_stats >/dev/null && "${pin[@]}" "$build/bench/gwbench_stats" "${bench_args[@]}"
echo; cmake --build "$build" -j "$jobs" --target gwcore_leasebench >/dev/null && "${pin[@]}" "$build/bench/leasebench"

cmake --build "$build" -j "$jobs" --target gwcore_lease_pg_bench >/dev/null && echo && "$build/bench/lease_pg/lease_pg_bench" tests/support/pg-server.sh "${LEASE_BENCH_SECONDS:-3}"
[ "${BENCH_CALLGRIND:-1}" = 0 ] && exit 0
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
	echo "valgrind not installed: no callgrind measurement of brindle"
	exit 0
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/gwbench-callgrind.XXXXXX")
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
	"$build/programs/brindle/brindle" >/dev/null 2>"$out/stderr" ||
	{ tail -5 "$out/stderr"; echo "brindle failed under callgrind"; exit 1; }
callgrind_annotate --tree=caller --inclusive=yes --threshold=100 "$out/callgrind.out" \
	>"$out/tree.txt"

# The caller tree lists, for each function ("*" line), the calls into it
# ("<" lines) with the inclusive cost of each call arc. A category's cost is
# the sum of the arcs into its functions from callers outside every category
# (and outside stdio's internals), so nested calls are not counted twice:
#   pool:   every ippool_* function the driver calls (its hashing, list work
#           and its own log lines included);
#   output: printf and its kin, the address text (in46a_ntoa, in46a_ntop),
#           and the flush at exit.
echo
echo "brindle IPv4 run under callgrind (instructions executed; standard output to /dev/null)"
awk '
function fname(s,    i) {
	sub(/^[ \t]*[0-9,]+ \([ 0-9.]+%\)  [<*] +/, "", s)
	i = index(s, ":")
	if (i > 0)
		s = substr(s, i + 1)
	sub(/ \[.*$/, "", s)
	sub(/ \([0-9,]+x\)$/, "", s)
	if (substr(s, 1, 1) != "(")
		sub(/\(.*$/, "", s)
	return s
}
function cost(s) {
	sub(/^[ \t]*/, "", s)
	sub(/ .*/, "", s)
	gsub(/,/, "", s)
	return s + 0
}
function category(f) {
	if (f ~ /^ippool_/)
		return "pool"
	if (f ~ /^(printf|vprintf|fprintf|vfprintf|puts|putchar|fputs|fputc|putc|fwrite|fflush|write|_IO_cleanup|in46a_ntoa|in46a_ntop|in46p_ntoa)$/)
		return "output"
	return ""
}
function inside(f) {
	return category(f) != "" || f ~ /^_IO_/ || f == "logp2"
}
/PROGRAM TOTALS/ { total = cost($0) }
/^$/ { n = 0; next }
/  < / { callers[++n] = $0; next }
/  \* / {
	c = category(fname($0))
	if (c != "")
		for (i = 1; i <= n; i++)
			if (!inside(fname(callers[i])))
				share[c] += cost(callers[i])
	n = 0
}
END {
	if (total <= 0) {
		print "  no totals in the callgrind output"
		exit 1
	}
	printf "  %-44s %14d\n", "whole process", total
	printf "  %-44s %14d  %5.1f%%\n", "formatting and writing (printf, in46a_ntoa)", share["output"], 100 * share["output"] / total
	printf "  %-44s %14d  %5.1f%%\n", "pool (ippool_* calls)", share["pool"], 100 * share["pool"] / total
	rest = total - share["output"] - share["pool"]
	printf "  %-44s %14d  %5.1f%%\n", "the rest (start-up, loader, driver)", rest, 100 * rest / total
	if (share["pool"] > 0)
		printf "  formatting and writing / pool: %.1f\n", share["output"] / share["pool"]
	met = share["output"] > total / 2 && share["output"] > share["pool"]
	printf "  most of the run formats and writes, not the pool: %s\n", (met ? "met" : "MISSED")
}' "$out/tree.txt"
