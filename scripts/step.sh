#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Usage: scripts/step.sh NAME COMMAND [ARG...]
# Run one step of a long run (setup, build, the suite ...) between two lines
# that say which step runs and how long it took:
#
#   == step: build
#   ...what the command prints...
#   == build: 41 s                       (or "== build: 41 s, failed (exit 2)")
#
# so that a log shows where the time went, and where a run stopped, also
# when the step fails. Exits with the command's status. scripts/hardening.sh
# prints its steps the same way.
name=$1
shift
echo "== step: $name"
start=$(date +%s)
"$@"
status=$?
secs=$(($(date +%s) - start))
if [ "$status" -eq 0 ]; then
	echo "== $name: $secs s"
else
	echo "== $name: $secs s, failed (exit $status)"
fi
exit "$status"
