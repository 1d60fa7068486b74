#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# Check that binaries carry the hardening a build asked for, as
# hardening-check would see it:
#   stack-protector  calls __stack_chk_fail (-fstack-protector-strong)
#   fortify          calls checking variants of libc functions (__*_chk,
#                    -D_FORTIFY_SOURCE=2)
#   relro            has a GNU_RELRO segment (-z relro)
#   bindnow          binds every symbol at load (-z now: BIND_NOW)
# usage: check_hardening.sh <kind,kind...> <binary>...
set -euo pipefail

IFS=, read -r -a kinds <<<"$1"
shift
status=0
for bin in "$@"; do
	undefined=$(nm -D --undefined-only "$bin" | awk '{ print $2 }')
	for kind in "${kinds[@]}"; do
		case $kind in
		stack-protector) grep -q '^__stack_chk_fail' <<<"$undefined" && ok=1 || ok=0 ;;
		fortify) grep -Eq '^__[a-z]+_chk(@|$)' <<<"$undefined" && ok=1 || ok=0 ;;
		relro) readelf -lW "$bin" | grep -q 'GNU_RELRO' && ok=1 || ok=0 ;;
		bindnow) readelf -dW "$bin" | grep -Eq '\(BIND_NOW\)|Flags:.* NOW' && ok=1 || ok=0 ;;
		*) echo "unknown kind $kind"; exit 2 ;;
		esac
		if [ $ok -eq 1 ]; then
			echo "$(basename "$bin"): $kind"
		else
			echo "FAILED: $(basename "$bin") lacks $kind"
			status=1
		fi
	done
done
exit $status
