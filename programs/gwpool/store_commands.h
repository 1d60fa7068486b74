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

/* How store_shell() opens the store and runs. */
struct store_shell_options {
	int durability = GWCORE_LEASE_SYNC;
	uint32_t flush_interval_ms = 0;
	bool drop_unrestorable = false;
	/* Make a new store where the path is missing or an empty file; else refuse those. */
	bool create = false;
	bool line_buffered = false;
	/* The pool's lease lifetime and hold-down in seconds (0: none), as the store takes them. */
	uint32_t lifetime_s = 0;
	uint32_t hold_down_s = 0;
};

/*
 * Open the store at uri, attach pool_name with cfg (restoring its leases;
 * those the configuration cannot hold are listed on standard error, kept
 * unless drop_unrestorable), and run the shell over it; at the end the store
 * is closed, which flushes what is pending. Returns the exit status
 * (command_line.h): 0; 1 when the pool configuration was refused; 2 for a
 * URI of an unknown scheme (with the usage line); 3 when the store was
 * refused (missing or empty without create, not a lease store, held by
 * another writer, of the other address family) or failed during the
 * session or at the last flush (reason on standard error); 4 when input or
 * output failed.
 */
int store_shell(const std::string &uri, const std::string &pool_name, const pool_config &cfg,
                const store_shell_options &opts);

/*
 * Write every lease of the store (of pool_name only, unless empty), one a
 * line: "POOL ADDRESS OWNER dynamic|static TAKEN SEQ", TAKEN in UTC as
 * 2026-01-31T12:00:00.000000Z, OWNER as itself or in the hex form 0x...
 * (see gwpool(1)), then " expires END" for a lease that ends, or " held
 * until END" for an address held down for OWNER; with json, one JSON array
 * of one object a lease (expires null for none, held true or false).
 * Returns the exit status: 0; 2 for an unknown scheme; 3 when the store was
 * refused or failed; 4 when output failed.
 */
int list_leases(const std::string &uri, const std::string &pool_name, bool json);

/*
 * Summarise the store: one line "store URI pools=N leases=N", then one per
 * pool: "pool NAME family=4|6 leases=N dynamic=N static=N oldest=TAKEN|-
 * newest=TAKEN|- [held=N expired=N] config=CONFIG" (see ends_text();
 * CONFIG, the last configuration attached, runs to the end of the line). Returns the exit status as
 * list_leases().
 */
int list_stats(const std::string &uri);

/*
 * gwpool reconcile over a sqlite: store: the live file read whole first
 * (read_live_file()), then the store opened for writing (never created),
 * pool_name attached by its recorded definition and every lease of an owner
 * not in the file released (with dry_run only written). Returns the exit
 * status: 0; 2 for a live file that cannot be read or does not parse (then
 * nothing is released) or an unknown scheme; 3 when the store was refused
 * (missing, not a lease store, held by another writer, no such pool) or
 * failed.
 */
int store_reconcile(const std::string &uri, const std::string &pool_name,
                    const std::string &live_path, bool dry_run);

/*
 * gwpool check over a sqlite: store: opened for reading, or for writing with
 * repair. Returns the exit status: 0 nothing found; 1 something found
 * (repaired or not); 2 an unknown scheme; 3 the store refused (missing,
 * another format, no such pool, held by another writer for a repair) or
 * failed; 4 output failed.
 */
int store_check(const std::string &uri, const std::string &pool_name, bool repair);

/*
 * The figures of a pool whose leases end (a lifetime or a hold-down, or
 * holds and expired leases left from one): " held=N expired=N" (held:
 * addresses held down, not counted as leases; expired: leases past their
 * end not yet reclaimed, counted), with lifetimes then " lifetime=SECONDS
 * hold_down=SECONDS" (a SQLite store's summary has them in its config=
 * text); "" for a pool whose leases live until released, whose summary
 * stays as it always was.
 */
std::string ends_text(const struct gwcore_lease_pool_stats &p, bool lifetimes);

/*
 * An owner key as one word of a listing, which reads back to the exact
 * bytes: the key itself when it is all printable ASCII other than space and
 * backslash and does not start with "0x", else "0x" and every byte of it in
 * two lower-case hex digits.
 */
std::string owner_text(const uint8_t *owner, size_t len);

} // namespace gwpool

#endif
