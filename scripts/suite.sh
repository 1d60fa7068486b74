#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Usage: scripts/suite.sh BUILD JOBS
# The suite, as make test and make suite run it: every CTest entry of the
# build folder BUILD but those labelled long (which scripts/hardening.sh's
# long step runs), JOBS at a time. CTest's output is kept in BUILD/ctest.log;
# shown are its summary, or on failure everything but the tests that passed.
# Exits with CTest's status.
build=$1
jobs=$2
here=$(dirname "$0")
(cd "$build" && ctest --output-on-failure -j "$jobs" -LE long) >"$build/ctest.log" 2>&1
status=$?
sh "$here/ctest-summary.sh" "$build/ctest.log" $status
echo "suite: log in $build/ctest.log"
exit $status
