#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Run every check program of a build, keep each run's standard output under
# <build>/runs/, and print one summary line per run. A program that is not
# there counts as a failed run. Exits non-zero when any run fails.
set -uo pipefail

build=${1:-build}
outdir="$build/runs"
mkdir -p "$outdir"

# The runs, "program|argument|name of the run": one list for this and memcheck.
. "$(dirname "$0")/program-runs.sh"

failed=0
printf '%-8s %-5s %8s  %s\n' program run lines status
for r in "${program_runs[@]}"; do
  IFS='|' read -r prog arg name <<<"$r"
  bin="$build/programs/$prog/$prog"
  if [ ! -x "$bin" ]; then
    printf '%-8s %-5s %8s  %s\n' "$prog" "$name" - "FAILED: $bin not built"
    failed=1
    continue
  fi
  out="$outdir/$prog-$name.out"
  err="$outdir/$prog-$name.err"
  "$bin" ${arg:+"$arg"} >"$out" 2>"$err"
  status=$?
  lines=$(wc -l <"$out")
  verdict="exit $status"
  [ "$status" -eq 0 ] || { verdict="exit $status FAILED (see $err)"; failed=1; }
  printf '%-8s %-5s %8d  %s\n' "$prog" "$name" "$lines" "$verdict"
done
exit $failed
