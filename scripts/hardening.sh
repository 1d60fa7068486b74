#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# The hardening runs that `make test` adds after the main test suite:
#
#   long      the tests labelled long, which the suite itself leaves out
#             (the ABI check against broken copies of the tree, the
#             PostgreSQL store's bounds under server faults, the multi-node
#             fault run), from the main build folder.
#   asan      the suite and its long tests again (but the ABI check's broken
#             copies, labelled rebuilds), with the library, the programs and
#             the tests built with AddressSanitizer, UBSan and LeakSanitizer
#             in build-asan/; fails on any report (halt on error, no
#             recovery).
#   fuzz      every libFuzzer target, built with clang in build-fuzz/, for a
#             bounded number of executions from its seed corpus
#             (fuzz/corpus/<target>/); fails on any crash, report or broken
#             invariant.
#   memcheck  valgrind's memcheck on every run of the three programs, from
#             the main build folder; fails on any error and on any lost block
#             except those of the root context that start-up creates.
#
# Usage: scripts/hardening.sh [STEP...]   (from any folder; default: all
# four steps, in this order). Every step runs even when an earlier one
# failed; the exit status is non-zero when any failed. Each step starts with
# a line "== step: NAME" and ends with one that says how long it took
# ("== asan: 412 s", with ", failed" when it failed).
#
# Environment: BUILD, the main build folder (default build), as for make;
# ASAN_BUILD and FUZZ_BUILD, the other two (default build-asan, build-fuzz).
# The defaults lie in the repository root; a relative folder given in the
# environment is taken from the folder the script is started in.
# WERROR, or CI set to a true value, select warnings as errors as the
# Makefile does (scripts/werror.sh); JOBS;
# FUZZ_SCALE multiplies the fuzz executions (default 1); FUZZ_SEED fixes the
# fuzzers' random seed (default 1, so a CI run is reproducible; 0 picks one;
# a second instance of a target takes the next seed).
set -uo pipefail

# A folder from the environment, made absolute from the caller's folder.
from_caller() {
	case "$1" in
	/*) printf '%s\n' "$1" ;;
	*) printf '%s\n' "$PWD/$1" ;;
	esac
}
main_build=${BUILD:+$(from_caller "$BUILD")}
asan_build=${ASAN_BUILD:+$(from_caller "$ASAN_BUILD")}
fuzz_build=${FUZZ_BUILD:+$(from_caller "$FUZZ_BUILD")}
cd "$(dirname "$0")/.." || exit 2
main_build=${main_build:-$PWD/build}
asan_build=${asan_build:-$PWD/build-asan}
fuzz_build=${fuzz_build:-$PWD/build-fuzz}
werror=$(sh scripts/werror.sh)
jobs=$(sh scripts/jobs.sh)
fuzz_scale=${FUZZ_SCALE:-1}
fuzz_seed=${FUZZ_SEED:-1}

# target|executions|longest input in bytes|instance. The small targets
# reach all the coverage their corpora lead to within a few thousand
# executions (the element target within 3,000, the prefix-text target within
# 35,000) and get short runs; the pool target, which checks every step
# against its reference model at about 500 executions a second and still
# finds new features late in its run, gets the larger share: two instances
# with seeds of their own, one on each core once the small targets are done.
# How long all together take depends on the machine and its load: about 125
# seconds on two cores of a fresh system (70 to 150 over several tries), and
# 123 to 288 seconds with 4 jobs on a machine shared with other builds.
fuzz_targets=(
	"pool|35000|1024|1"
	"ie|100000|1200|1"
	"aton|100000|128|1"
	"gsna|50000|64|1"
	"eua|50000|96|1"
	"pool|35000|1024|2"
)

say() { printf 'hardening: %s\n' "$*"; }

# --- The long tests ---------------------------------------------------------

# The tests labelled long, from the main build, which the suite leaves to
# this step: they wait out bounds or run for a set time, or build copies of
# the tree.
step_long() {
	local status=0
	say "the tests labelled long in $main_build (ctest -L long)"
	(cd "$main_build" && ctest --output-on-failure -j "$jobs" -L long) \
		>"$main_build/ctest-long.log" 2>&1 || status=1
	sh scripts/ctest-summary.sh "$main_build/ctest-long.log" $status
	return $status
}

# --- Sanitizers --------------------------------------------------------------

step_asan() {
	local reports status=0

	say "sanitizer build in $asan_build (GWCORE_WERROR=$werror)"
	cmake --preset asan -B "$asan_build" -DGWCORE_WERROR="$werror" >/dev/null || return 1
	cmake --build "$asan_build" -j "$jobs" >"$asan_build/build.log" 2>&1 || {
		cat "$asan_build/build.log"
		return 1
	}

	# AddressSanitizer and LeakSanitizer reports also go to files of their own,
	# so that one from a child process (a death test's or a program run's)
	# cannot go unseen even when the test around it passes. UBSan reports go
	# to standard error and end the process, which fails the test.
	reports="$asan_build/sanitizer-reports"
	rm -rf "$reports"
	mkdir -p "$reports"
	say "test suite under the sanitizers"
	(
		cd "$asan_build" &&
			ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan" \
				UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
				ctest --output-on-failure -j "$jobs" -LE rebuilds
	) >"$asan_build/ctest.log" 2>&1 || status=1
	sh scripts/ctest-summary.sh "$asan_build/ctest.log" $status
	if [ -n "$(ls -A "$reports")" ]; then
		say "sanitizer reports:"
		for f in "$reports"/*; do
			printf -- '--- %s\n' "$f"
			cat "$f"
		done
		status=1
	fi
	return $status
}

# --- Fuzzing -----------------------------------------------------------------

# Run one target: fuzz_one NAME RUNS MAX_LEN INSTANCE. Leaves its log and a
# line "<exit status> <runs> <executions> <seconds>" in $fuzz_build/logs/.
fuzz_one() {
	local t=$1 runs=$2 maxlen=$3 n=$4 work log start rc execs seed

	# New inputs go to a scratch corpus; the committed seeds stay as they are.
	work="$fuzz_build/corpus/$t-$n"
	log="$fuzz_build/logs/$t-$n.log"
	# each instance a seed of its own; 0 stays 0 (libFuzzer picks one)
	seed=$fuzz_seed
	[ "$seed" = 0 ] || seed=$((seed + n - 1))
	rm -rf "$work"
	mkdir -p "$work"
	start=$(date +%s)
	ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
		UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
		"$fuzz_build/fuzz/fuzz_$t" -runs="$runs" -seed="$seed" -max_len="$maxlen" \
			-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
			-artifact_prefix="$fuzz_build/artifacts/$t-$n-" "$work" "fuzz/corpus/$t" >"$log" 2>&1
	rc=$?
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
	echo "$rc $runs ${execs:-?} $(($(date +%s) - start))" >"$fuzz_build/logs/$t-$n.result"
}

step_fuzz() {
	local status=0 bins=() t runs maxlen n execs secs rc

	say "fuzz build in $fuzz_build (clang, GWCORE_WERROR=$werror)"
	for t in "${fuzz_targets[@]}"; do
		[[ " ${bins[*]} " == *" gwcore_fuzz_${t%%|*} "* ]] || bins+=("gwcore_fuzz_${t%%|*}")
	done
	cmake --preset fuzz -B "$fuzz_build" -DGWCORE_WERROR="$werror" >/dev/null || return 1
	cmake --build "$fuzz_build" -j "$jobs" --target "${bins[@]}" >"$fuzz_build/build.log" 2>&1 || {
		cat "$fuzz_build/build.log"
		return 1
	}

	mkdir -p "$fuzz_build/artifacts" "$fuzz_build/logs"
	rm -f "$fuzz_build"/logs/*.result
	# The targets run side by side, as many at once as there are jobs.
	for t in "${fuzz_targets[@]}"; do
		while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
			wait -n || true
		done
		IFS='|' read -r t runs maxlen n <<<"$t"
		fuzz_one "$t" $((runs * fuzz_scale)) "$maxlen" "$n" &
	done
	wait

	printf '%-8s %10s %10s %7s  %s\n' target runs executed seconds status
	for t in "${fuzz_targets[@]}"; do
		IFS='|' read -r t runs maxlen n <<<"$t"
		t=$t-$n
		read -r rc runs execs secs <"$fuzz_build/logs/$t.result"
		if [ "$rc" -eq 0 ]; then
			printf '%-8s %10d %10s %7d  %s\n' "$t" "$runs" "$execs" "$secs" ok
		else
			printf '%-8s %10d %10s %7d  %s\n' "$t" "$runs" "$execs" "$secs" \
				"FAILED (exit $rc, log $fuzz_build/logs/$t.log)"
			grep -v -e '^INFO:' -e '^#[0-9]' "$fuzz_build/logs/$t.log" | tail -n 60
			status=1
		fi
	done
	return $status
}

# --- Valgrind ----------------------------------------------------------------

step_memcheck() {
	local status=0 r prog arg name bin log start secs rc
	local program_runs
	. scripts/program-runs.sh

	if ! command -v valgrind >/dev/null; then
		say "valgrind is missing (scripts/setup.sh installs it)"
		return 1
	fi
	mkdir -p "$main_build/memcheck"
	# The root context and what start-up hangs under it live until exit; the
	# only pointers left to them point past talloc's chunk headers, which
	# memcheck calls "possibly lost". Those blocks, and only those, are fine.
	cat >"$main_build/memcheck/root-context.supp" <<'EOF'
{
   root context of the program's start-up, alive until exit
   Memcheck:Leak
   match-leak-kinds: possible,reachable
   ...
   fun:gw_startup
   ...
}
EOF
	say "valgrind memcheck of the programs in $main_build"
	for r in "${program_runs[@]}"; do
		IFS='|' read -r prog arg name <<<"$r"
		bin="$main_build/programs/$prog/$prog"
		log="$main_build/memcheck/$prog-$name"
		if [ ! -x "$bin" ]; then
			printf '%-8s %-5s  %s\n' "$prog" "$name" "FAILED: $bin not built"
			status=1
			continue
		fi
		start=$(date +%s)
		valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
			--show-leak-kinds=definite,indirect,possible \
			--errors-for-leak-kinds=definite,indirect,possible \
			--suppressions="$main_build/memcheck/root-context.supp" \
			--log-file="$log.valgrind" "$bin" ${arg:+"$arg"} >"$log.out" 2>"$log.err"
		rc=$?
		secs=$(($(date +%s) - start))
		if [ $rc -eq 0 ]; then
			printf '%-8s %-5s %4ds  %s\n' "$prog" "$name" "$secs" ok
		else
			printf '%-8s %-5s %4ds  %s\n' "$prog" "$name" "$secs" "FAILED (exit $rc)"
			cat "$log.valgrind"
			tail -n 20 "$log.err"
			status=1
		fi
	done
	return $status
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(long asan fuzz memcheck)
failed=()
for s in "${steps[@]}"; do
	case "$s" in
	long | asan | fuzz | memcheck)
		# The step's start and its time, as scripts/step.sh prints them.
		echo "== step: $s"
		step_start=$(date +%s)
		if "step_$s"; then
			echo "== $s: $(($(date +%s) - step_start)) s"
		else
			echo "== $s: $(($(date +%s) - step_start)) s, failed"
			failed+=("$s")
		fi
		;;
	*)
		say "unknown step $s (long, asan, fuzz, memcheck)"
		exit 2
		;;
	esac
done
if [ ${#failed[@]} -gt 0 ]; then
	say "FAILED: ${failed[*]}"
	exit 1
fi
say "all passed: ${steps[*]}"
