#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Usage: scripts/ctest-summary.sh LOG STATUS
# Show what a CTest run kept in LOG says, as make test and the hardening
# runs show it: with STATUS 0 its summary lines, otherwise everything but the
# tests that passed (and the lines that start them). Exits with STATUS.
log=$1
status=$2
if [ "$status" -eq 0 ]; then
	grep -E '^(100% tests passed|Total Test time)' "$log"
else
	grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+:.* Passed)' "$log"
fi
exit "$status"
