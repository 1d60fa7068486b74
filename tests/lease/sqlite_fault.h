// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Storage faults for the lease store's tests: a SQLite VFS over the default
// one that fails a write (an I/O error or a full disk), a sync, or the n-th
// of them and every one after, and can copy the database and its
// write-ahead log at a chosen write, as a power cut at that moment would
// leave them at best. The library opens its files through SQLite's default
// VFS; the test program shares its libsqlite3, so arming this layer
// registers it as the default (before the store opens), and the store's
// files go through it. Unarmed, it passes every call through.
#ifndef GW_TEST_LEASE_SQLITE_FAULT_H
#define GW_TEST_LEASE_SQLITE_FAULT_H

#include <string>

namespace gwcore::lease_detail
{

// Which calls fail, and how.
enum class sqlite_fault_kind {
	none,
	// A write (of any file) fails with an I/O error and writes nothing.
	write_eio,
	// A write fails as on a full disk (ENOSPC: SQLITE_FULL) and writes nothing.
	write_full,
	// A sync (of any file) fails with an I/O error and syncs nothing.
	sync_eio,
};

// What to do; counts start at the arming call. A negative count: never.
struct sqlite_fault_plan {
	// The n-th sync of a write-ahead log (0 first), the sync that makes a
	// commit durable, fails with an I/O error instead of syncing. (Syncs of
	// the database file come from checkpoints, whose errors SQLite keeps
	// to itself: the log still holds the data.)
	long fail_sync_at = -1;
	// The n-th call of fail's sort (writes for write_eio and write_full,
	// syncs for sync_eio; 0 first) fails; with fail_onward every later one
	// too, as a disk that went bad or full stays so.
	sqlite_fault_kind fail = sqlite_fault_kind::none;
	long fail_at = -1;
	bool fail_onward = false;
	// Before the n-th write (0 first), the database file and its "-wal" file
	// are copied to snapshot_path and snapshot_path + "-wal".
	long snapshot_at_write = -1;
	std::string snapshot_path;
};

// Register the VFS as SQLite's default (once) and set the plan. Returns 0,
// or -1 when SQLite refused the registration. Files opened before the first
// arming call are not under it.
int sqlite_fault_arm(const sqlite_fault_plan &plan);

// Writes, log syncs and syncs of any file seen since the arming call; calls
// failed by the plan; whether the snapshot was taken.
long sqlite_fault_writes();
long sqlite_fault_syncs();
long sqlite_fault_all_syncs();
long sqlite_fault_failures();
bool sqlite_fault_snapshot_taken();

} // namespace gwcore::lease_detail

#endif // GW_TEST_LEASE_SQLITE_FAULT_H
