#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Print ON when compiler warnings are to be errors, else OFF: WERROR when it
# is set (ON or OFF), else ON when CI has a true value (1, true, yes or on, in
# any case). CI=false, CI=0 or an empty CI mean a developer's machine. The
# Makefile and the scripts all ask here, so they always agree.
if [ -n "${WERROR:-}" ]; then
	printf '%s\n' "$WERROR"
	exit 0
fi
case $(printf '%s' "${CI:-}" | tr '[:upper:]' '[:lower:]') in
1 | true | yes | on) echo ON ;;
*) echo OFF ;;
esac
