#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The long run of the lease store's crash test: the same test as in the
# suite (lease.LeaseCrash.*), with many more kills. See docs/lease-store.md.
#
#   scripts/lease-crash.sh [KILLS [SEED]]    default 500 kills, a seed from the clock
#
# Environment: BUILD (build folder, default build), JOBS.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${BUILD:-build}
kills=${1:-500}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake --build "$build" -j "$jobs" --target gwcore_lease_crash_test gwcore_lease_crash_driver >/dev/null
export GW_LEASE_CRASH_KILLS=$kills
[ -n "${2:-}" ] && export GW_LEASE_CRASH_SEED=$2
exec "$build/tests/lease/gwcore_lease_crash_test"
