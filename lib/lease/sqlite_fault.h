// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Storage faults for the crash tests: a SQLite VFS over the default one that
// can fail a sync and can copy the database and its write-ahead log at a
// chosen write, as a power cut at that moment would leave them at best. It
// is used only after a test armed it; otherwise the store opens files through
// SQLite's default VFS. Never installed.
#ifndef GW_LEASE_SQLITE_FAULT_H
#define GW_LEASE_SQLITE_FAULT_H

#include <string>

namespace gwcore::lease_detail
{

// What to do; counts start at the arming call. A negative count: never.
struct sqlite_fault_plan {
	// The n-th sync of a write-ahead log (0 first), the sync that makes a
	// commit durable, fails with an I/O error instead of syncing. (Syncs of
	// the database file come from checkpoints, whose errors SQLite keeps
	// to itself: the log still holds the data.)
	long fail_sync_at = -1;
	// Before the n-th write (0 first), the database file and its "-wal" file
	// are copied to snapshot_path and snapshot_path + "-wal".
	long snapshot_at_write = -1;
	std::string snapshot_path;
};

// The VFS name for sqlite3_open_v2(): nullptr (the default VFS) until
// sqlite_fault_arm() ran.
const char *sqlite_fault_vfs_name();

// Register the VFS (once) and set the plan. Returns 0, or -1 when SQLite
// refused the registration.
int sqlite_fault_arm(const sqlite_fault_plan &plan);

// Writes and log syncs seen since the arming call; whether the snapshot was taken.
long sqlite_fault_writes();
long sqlite_fault_syncs();
bool sqlite_fault_snapshot_taken();

} // namespace gwcore::lease_detail

#endif // GW_LEASE_SQLITE_FAULT_H
