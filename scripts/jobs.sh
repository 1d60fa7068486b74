#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Print the number of parallel jobs to use: JOBS when it is set, else the
# number of CPUs (2 when that cannot be told). The Makefile and the scripts
# all ask here, so a default is written once.
if [ -n "${JOBS:-}" ]; then
	printf '%s\n' "$JOBS"
	exit 0
fi
nproc 2>/dev/null || echo 2
