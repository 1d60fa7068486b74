#!/usr/bin/env bash
# Run every check program that the build holds, keep each run's standard
# output under <build>/runs/, and print one summary line per run.
# Exits non-zero when any run fails.
set -uo pipefail

build=${1:-build}
outdir="$build/runs"
mkdir -p "$outdir"

# program|argument|name of the run
runs=(
  "marram||ipv4"
  "marram|-v6|ipv6"
  "brindle||ipv4"
  "brindle|-v6|ipv6"
  "wicket||all"
)

failed=0
printf '%-8s %-5s %8s  %s\n' program run lines status
for r in "${runs[@]}"; do
  IFS='|' read -r prog arg name <<<"$r"
  bin="$build/$prog/$prog"
  [ -x "$bin" ] || continue
  out="$outdir/$prog-$name.out"
  if [ -n "$arg" ]; then
    "$bin" "$arg" >"$out" 2>"$outdir/$prog-$name.err"
  else
    "$bin" >"$out" 2>"$outdir/$prog-$name.err"
  fi
  status=$?
  lines=$(wc -l <"$out")
  verdict="exit $status"
  [ "$status" -eq 0 ] || { verdict="exit $status FAILED (see $outdir/$prog-$name.err)"; failed=1; }
  printf '%-8s %-5s %8d  %s\n' "$prog" "$name" "$lines" "$verdict"
done
exit $failed
