// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Leases that end, on the SQLite store, under faults below it: a write or a
// sync failing (the tests' failing file layer) during a reclaim slice, a
// batch holding one, and a renewal, and another client holding the
// database's lock during a slice. After each, what was acknowledged is there,
// in memory and on disk, and nothing else changed.
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "lifetime_fixture.h"
#include "log_capture.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;

// The faults a commit meets: a write of the log failing (nothing of the
// transaction reaches the disk), or its sync (the write may have reached it:
// the next open finds the transaction whole or not at all).
struct CommitFault {
	const char *name;
	sqlite_fault_plan plan;
	bool may_reach_disk;
};

std::vector<CommitFault> commit_faults()
{
	sqlite_fault_plan write, sync;
	write.fail = sqlite_fault_kind::write_eio;
	write.fail_at = 0;
	write.fail_onward = true;
	sync.fail_sync_at = 0;
	return {{"write", write, false}, {"sync", sync, true}};
}

// Storage failing during a reclaim slice, synchronous: the tick fails, the
// store fails, the leases of the slice are back in memory (members taken,
// not counted as reclaimed) and on disk as they were (after a failed sync
// possibly the slice whole); opened again the store has every lease
// acknowledged and reclaims what is due.
TEST_F(Lifetime, AFailedSliceIsUndone)
{
	for (const CommitFault &f : commit_faults()) {
		SCOPED_TRACE(f.name);
		path = dir.file(std::string(f.name) + ".db");
		uri = "sqlite:" + path;
		clock.now = t0;
		start(10, 5);
		for (const char *o : {"a", "b", "c"})
			ASSERT_EQ(alloc(o), 0);
		clock.now += 10 * sec;
		ASSERT_EQ(alloc("d"), 0); // not due
		Rows before = rows();
		ASSERT_EQ(sqlite_fault_arm(f.plan), 0);
		{
			LogCapture log;
			gwcore_lease_flush_info info{9, 9};
			EXPECT_EQ(gwcore_lease_tick(store, &info), GWCORE_LEASE_EIO);
			EXPECT_EQ(info.count, 0u);
			EXPECT_EQ(info.durable_seq, 4u);
		}
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		EXPECT_EQ(gwcore_lease_durable_seq(store), 4u);
		EXPECT_EQ(gwcore_lease_last_seq(store), 7u) << "the lost changes' numbers";
		if (!f.may_reach_disk) {
			EXPECT_EQ(rows(), before);
			EXPECT_EQ(listed(store, t0), (Rows{"a 10.0.0.0 10 0", "b 10.0.0.1 10 0",
			                                   "c 10.0.0.2 10 0", "d 10.0.0.3 20 0"}));
			EXPECT_EQ(members_in_use(pool), recorded_addrs(store));
		}
		EXPECT_EQ(members_in_use(pool),
		          (Rows{"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}))
		        << "the members back";
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
		EXPECT_EQ(st.reclaimed, 0u);
		EXPECT_EQ(st.held, 0u);
		EXPECT_EQ(st.expired, 3u);
		EXPECT_EQ(gwcore_lease_tick(store, nullptr), GWCORE_LEASE_EFAILED);
		EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED);
		store = nullptr;

		start(10, 5);
		const Rows reclaimed = {"a 10.0.0.0 15 1", "b 10.0.0.1 15 1", "c 10.0.0.2 15 1",
		                        "d 10.0.0.3 20 0"};
		bool whole = rows() != before;
		if (whole) {
			EXPECT_TRUE(f.may_reach_disk) << "the write reached the disk";
		}
		EXPECT_EQ(tick(), whole ? 0u : 3u);
		EXPECT_EQ(listed(store, t0), reclaimed);
		EXPECT_EQ(members_in_use(pool), recorded_addrs(store));
		ASSERT_EQ(gwcore_lease_close(store), 0);
		store = nullptr;
	}
}

// Group mode: a slice in the batch whose flush fails is undone with the whole
// batch; the next open finds the batch whole or not at all, and never loses
// the durable lease.
TEST_F(Lifetime, AFailedBatchUndoesItsSlice)
{
	for (const CommitFault &f : commit_faults()) {
		SCOPED_TRACE(f.name);
		path = dir.file(std::string(f.name) + ".db");
		uri = "sqlite:" + path;
		clock.now = t0;
		start(10, 0, GWCORE_LEASE_GROUP);
		for (const char *o : {"a", "b"})
			ASSERT_EQ(alloc(o), 0);
		clock.now += 5 * sec;
		ASSERT_EQ(alloc("c"), 0);
		ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
		Rows before = rows();
		clock.now += 5 * sec;
		EXPECT_EQ(tick(), 0u);
		ASSERT_EQ(alloc("e"), 0);
		EXPECT_EQ(stored_leases(store).size(), 2u) << "a and b reclaimed, pending";
		ASSERT_EQ(sqlite_fault_arm(f.plan), 0);
		{
			LogCapture log;
			EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EIO);
		}
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		EXPECT_EQ(gwcore_lease_last_seq(store) - gwcore_lease_durable_seq(store), 3u);
		EXPECT_EQ(members_in_use(pool), (Rows{"10.0.0.0", "10.0.0.1", "10.0.0.2"}))
		        << "a, b and c";
		EXPECT_EQ(find("c"), 0);
		EXPECT_EQ(find("e"), GWCORE_LEASE_ENOENT) << "undone";
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
		EXPECT_EQ(st.reclaimed, 0u);
		EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED);
		store = nullptr;

		start(10);
		Rows after = rows();
		if (after != before) {
			EXPECT_TRUE(f.may_reach_disk) << "the write reached the disk";
			ASSERT_EQ(after.size(), 2u) << "the batch whole";
			EXPECT_EQ(after[0].substr(0, 2), "c ");
			EXPECT_EQ(after[1].substr(0, 2), "e ");
		}
		EXPECT_EQ(find("c"), 0);
		ASSERT_EQ(gwcore_lease_close(store), 0);
		store = nullptr;
	}
}

// A renewal whose write fails (a full disk): refused, the store failed, the
// lease in memory and on disk with the end it had.
TEST_F(Lifetime, AFailedRenewalKeepsTheEnd)
{
	start(10);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	clock.now += 3 * sec;
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_full;
	plan.fail_at = 0;
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	{
		LogCapture log;
		EXPECT_EQ(renew("a"), GWCORE_LEASE_EIO);
	}
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	gwcore_lease l;
	ASSERT_EQ(gwcore_lease_find_owner(pool, "a", 1, &l), 0);
	EXPECT_EQ(l.expires_us, t0 + 10 * sec);
	EXPECT_EQ(l.seq, 1u);
	EXPECT_EQ(renew("a"), GWCORE_LEASE_EFAILED);
	EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED);
	store = nullptr;
	EXPECT_EQ(rows(), (Rows{"a " + a + " 10 0"}));
	gwcore_lease_store_stats st{};
	start(10);
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
	EXPECT_EQ(st.renewed, 0u);
}

// Another client holding the database's lock past the busy timeout (a real
// second connection in a write transaction): the tick is refused busy,
// nothing changed and the store not failed; the next tick reclaims.
TEST_F(Lifetime, ALockedDatabaseDefersTheSlice)
{
	start(10);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	clock.now += 10 * sec;
	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
	EXPECT_EQ(gwcore_lease_tick(store, nullptr), GWCORE_LEASE_EBUSY);
	EXPECT_EQ(gwcore_lease_last_seq(store), 1u) << "no change given a number";
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0) << "still due";
	ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(other);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 10 0"}));
	EXPECT_EQ(members_in_use(pool), (Rows{a}));
	EXPECT_EQ(tick(), 1u);
	EXPECT_EQ(rows(), Rows{});
	EXPECT_EQ(members_in_use(pool), Rows{});
}

} // namespace
