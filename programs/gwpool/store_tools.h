// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The operator's repairs of a store, the same over either backend once the
// store is open: `gwpool reconcile` (release the leases of owners no longer
// alive) and `gwpool check` (compare the leases with the pool's recorded
// definition and with each other, and repair what can be). Each mode
// (store_commands.cpp for sqlite:, pg_commands.cpp for postgresql://) reads
// its own options and opens its store, then runs these.
#ifndef GWPOOL_STORE_TOOLS_H
#define GWPOOL_STORE_TOOLS_H

#include <cstdint>
#include <string>
#include <unordered_set>

#include <gwcore/lease.h>

namespace gwpool
{

/* The owner keys of a live file, as bytes. */
using live_set = std::unordered_set<std::string>;

/*
 * Read the live file at path whole: one owner key a line, written as the
 * listings write owners (owner_text()): the key itself when it is printable
 * ASCII other than space and backslash and does not start with "0x", else
 * "0x" and two lower-case hex digits a byte. The last line may lack its
 * newline; an empty file is an empty set. False with why set, naming the
 * file and, for a line that does not parse, its number ("FILE:N: ...").
 */
bool read_live_file(const std::string &path, live_set *live, std::string *why);

/* How an address is written in the mode's listings. */
using addr_text_fn = std::string (*)(const struct in46_addr &addr);

/*
 * Attach pool_name by its recorded definition and release every lease of
 * it whose owner is not in live, writing "released OWNER ADDRESS" for each
 * (with dry_run "would release OWNER ADDRESS", read from the store without
 * attaching the pool, so that nothing changes: a read-only store will do). Returns
 * the store's result: 0, or the failure of the attach or of the reconcile
 * (what was released before it is written and stays released).
 */
int run_reconcile(struct gwcore_lease_store *store, const std::string &pool_name,
                  const live_set &live, bool dry_run, addr_text_fn addr_text);

/*
 * Check the store's leases (of pool_name only, unless empty) and write each
 * finding's text on a line; with repair, each prefixed "repaired: " or
 * "kept: ", the operator asked on standard error whether to drop each lease
 * that a repair can only drop, the answer read as one line of standard
 * input ("y" or "yes" drops, anything else or the end of the input keeps).
 * *findings is their number. Returns the store's result (0, or a failure).
 */
int run_check(struct gwcore_lease_store *store, const std::string &pool_name, bool repair,
              addr_text_fn addr_text, uint64_t *findings);

} // namespace gwpool

#endif
