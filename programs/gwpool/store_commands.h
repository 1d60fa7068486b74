// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The gwpool commands over a lease store: the shell with --store, and the
// listings `gwpool leases` and `gwpool stats`.
#ifndef GWPOOL_STORE_COMMANDS_H
#define GWPOOL_STORE_COMMANDS_H

#include <cstdint>
#include <string>

#include <gwcore/lease.h>

#include "pool_config.h"

namespace gwpool
{

/*
 * Open the store at uri, attach pool_name with cfg (restoring its leases;
 * those the configuration cannot hold are listed on standard error, kept
 * unless drop_unrestorable), and run the shell over it; at the end the store
 * is closed, which flushes what is pending. Returns the exit status: 0; 1
 * when the store or the pool was refused (reason on standard error), input
 * or output failed, or the last flush failed; 2 for a URI of an unknown
 * scheme (with the usage line).
 */
int store_shell(const std::string &uri, const std::string &pool_name, const pool_config &cfg,
                int durability, uint32_t flush_interval_ms, bool drop_unrestorable,
                bool line_buffered);

/*
 * Write every lease of the store (of pool_name only, unless empty), one a
 * line: "POOL ADDRESS OWNER dynamic|static TAKEN SEQ", TAKEN in UTC as
 * 2026-01-31T12:00:00.000000Z, OWNER as itself or in the hex form 0x...
 * (see gwpool(1)); with json, one JSON array of one object a lease.
 * Returns the exit status (0, 1, or 2 for an unknown scheme).
 */
int list_leases(const std::string &uri, const std::string &pool_name, bool json);

/*
 * Summarise the store: one line "store URI pools=N leases=N", then one per
 * pool: "pool NAME family=4|6 leases=N dynamic=N static=N oldest=TAKEN|-
 * newest=TAKEN|- config=CONFIG" (CONFIG, the last configuration attached,
 * runs to the end of the line). Returns the exit status as list_leases().
 */
int list_stats(const std::string &uri);

} // namespace gwpool

#endif
