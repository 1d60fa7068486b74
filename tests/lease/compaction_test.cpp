// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's change log and its compaction: the commits that carry
// a slice of a pass, failed at each of their writes and syncs and cut by a
// power failure at each write, lose nothing durable and half-make nothing;
// a pass folds the log into a new generation and its old rows go; the log
// stays bounded; gwcore_lease_compact() folds it all.
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;
using Leases = std::map<std::string, std::string>;

class Compaction : public ::testing::Test
{
      protected:
	TempDir dir;
	std::string path = dir.file("c.db");
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	PoolConfig cfg = PoolConfig::of("10.0.0.0/20");
	// The leases the acknowledged (flushed) changes give, and those of the
	// changes made since.
	Leases durable, made;
	std::mt19937_64 rng{7};
	unsigned next_owner = 0;

	// The failing layer under every file the test opens (a file opened
	// before the first arming would not be under it).
	Compaction()
	{
		EXPECT_EQ(sqlite_fault_arm({}), 0);
	}
	~Compaction() override
	{
		if (store)
			gwcore_lease_close(store);
		sqlite_fault_arm({});
	}

	int open(const std::string &file, int durability = GWCORE_LEASE_GROUP, int create = 1)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = create;
		int rc = gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &o);
		if (rc != 0)
			return rc;
		auto c = cfg.c();
		return gwcore_lease_attach(store, &c, &pool);
	}
	int close()
	{
		int rc = gwcore_lease_close(store);
		store = nullptr;
		pool = nullptr;
		return rc;
	}
	// n changes: a release of a random holder or an allocation for a new
	// owner, by turns at random; each one made is in `made`.
	void change(int n)
	{
		for (int i = 0; i < n; ++i) {
			if (!made.empty() && rng() % 2) {
				auto it = made.begin();
				std::advance(it, static_cast<long>(rng() % made.size()));
				ASSERT_EQ(gwcore_lease_release(pool, it->first.data(),
				                               it->first.size(), nullptr),
				          0);
				made.erase(it);
				continue;
			}
			std::string owner = "o" + std::to_string(next_owner++);
			in46_addr any{};
			any.len = 4;
			gwcore_lease l;
			ASSERT_EQ(gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0, &l),
			          0);
			made[owner] = text_of(l.addr);
		}
	}
	int flush()
	{
		int rc = gwcore_lease_flush(store, nullptr);
		if (rc == 0)
			durable = made;
		return rc;
	}
	gwcore_lease_store_stats stats()
	{
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		EXPECT_EQ(gwcore_lease_get_stats(store, &st), 0);
		return st;
	}
	// The one number a query of the file gives (a connection of the
	// test's own), -1 when it gives none.
	long long one(const std::string &file, const std::string &query)
	{
		sqlite3 *db = nullptr;
		sqlite3_stmt *s = nullptr;
		long long n = -1;
		if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
		            SQLITE_OK &&
		    sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK &&
		    sqlite3_step(s) == SQLITE_ROW)
			n = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
		sqlite3_close(db);
		return n;
	}
	// The file's leases as a fresh store restores them, checked against its
	// pool; "" for none.
	Leases restored(const std::string &file)
	{
		EXPECT_EQ(open(file, GWCORE_LEASE_GROUP, 0), 0) << gwcore_lease_errmsg(nullptr);
		if (!store)
			return {{"", "no store"}};
		Leases got = stored_leases(store);
		EXPECT_EQ(pool_agrees(store, pool), "");
		EXPECT_EQ(close(), 0);
		return got;
	}
};

void copy_files(const std::string &from, const std::string &to)
{
	for (const char *suffix : {"", "-wal"}) {
		std::error_code ec;
		std::filesystem::remove(to + suffix, ec);
		if (std::filesystem::exists(from + suffix))
			std::filesystem::copy_file(from + suffix, to + suffix);
	}
}

// A store of 2,000 leases in a /20, closed (base.db); then, on a copy, 200
// changes whose flush earns the pool 600 units of compaction: the commit
// carries a slice of a pass.
class CompactingCommit : public Compaction
{
      protected:
	std::string base = dir.file("base.db");
	Leases before;
	unsigned owners_before = 0;

	void SetUp() override
	{
		ASSERT_EQ(open(base), 0);
		change(2000);
		ASSERT_EQ(flush(), 0);
		ASSERT_EQ(close(), 0);
		before = durable;
		owners_before = next_owner;
	}
	// The copy opened and the batch made, the same every time.
	void batch()
	{
		copy_files(base, path);
		made = durable = before;
		next_owner = owners_before;
		rng.seed(11);
		ASSERT_EQ(open(path), 0);
		change(200);
	}
};

// Each write (failed with an I/O error, a full disk) and each sync of that
// commit fails in turn: the flush says so, and the file reopened holds
// exactly the leases before the batch; once the fault comes after the
// commit's last write, exactly those after it.
TEST_F(CompactingCommit, EachWriteAndSyncFailedLosesNothing)
{
	struct Kind {
		const char *name;
		sqlite_fault_kind kind;
	} kinds[] = {{"write EIO", sqlite_fault_kind::write_eio},
	             {"write ENOSPC", sqlite_fault_kind::write_full},
	             {"sync EIO", sqlite_fault_kind::sync_eio}};
	for (const Kind &k : kinds) {
		bool passed_the_commit = false;
		long at = 0;
		for (; at < 400 && !passed_the_commit; ++at) {
			SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(at));
			batch();
			long long chunks_before = one(path, "SELECT count(*) FROM lease_chunks");
			sqlite_fault_plan plan;
			plan.fail = k.kind;
			plan.fail_at = at;
			ASSERT_EQ(sqlite_fault_arm(plan), 0);
			int rc = flush();
			bool hit = gwcore::lease_detail::sqlite_fault_failures() > 0;
			ASSERT_EQ(sqlite_fault_arm({}), 0);
			if (!hit) {
				ASSERT_EQ(rc, 0);
				EXPECT_NE(one(path, "SELECT count(*) FROM lease_chunks"),
				          chunks_before)
				        << "the commit wrote a slice of the snapshot";
				passed_the_commit = true;
			} else {
				EXPECT_EQ(rc, GWCORE_LEASE_EIO);
			}
			EXPECT_EQ(close(), hit ? GWCORE_LEASE_EFAILED : 0);
			EXPECT_EQ(restored(path), hit ? before : made);
		}
		EXPECT_TRUE(passed_the_commit) << k.name;
		// The failures that hit: every write of the commit, its one sync.
		EXPECT_GE(at - 1, k.kind == sqlite_fault_kind::sync_eio ? 1 : 4) << k.name;
	}
}

// A power cut before each write of that commit (the files copied as they
// were): the copy opens and holds the leases before the batch or those
// after it, never a mix; the copy before the first write holds those before.
TEST_F(CompactingCommit, APowerCutAtEachWriteLeavesOneStateOrTheOther)
{
	Leases after;
	bool taken = true;
	long at = 0;
	for (; taken && at < 400; ++at) {
		SCOPED_TRACE("cut before write " + std::to_string(at));
		batch();
		after = made;
		std::string cut = dir.file("cut.db");
		sqlite_fault_plan plan;
		plan.snapshot_at_write = at;
		plan.snapshot_path = cut;
		ASSERT_EQ(sqlite_fault_arm(plan), 0);
		ASSERT_EQ(flush(), 0);
		taken = gwcore::lease_detail::sqlite_fault_snapshot_taken();
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		ASSERT_EQ(close(), 0);
		if (!taken)
			break;
		Leases got = restored(cut);
		EXPECT_TRUE(got == before || got == after) << got.size() << " leases";
		if (at == 0) {
			EXPECT_EQ(got, before);
		}
	}
	EXPECT_GT(at, 3) << "the commit's writes were cut";
	EXPECT_FALSE(taken) << "the commit ended within the writes tried";
}

// Changes in batches until three passes ended: the generations and log rows
// a pass leaves go (at most two generations on disk, no log row the snapshot
// holds, soon after), the log stays within what the pacing promises (about
// two passes' worth of changes), and every reopen restores the leases.
TEST_F(Compaction, PassesFoldTheLogAndTheirRowsGo)
{
	cfg = PoolConfig::of("10.0.0.0/22");
	ASSERT_EQ(open(path), 0);
	change(800);
	ASSERT_EQ(flush(), 0);
	uint64_t passes = stats().compactions;
	// A pass costs about 800 units of leases and 32 of positions: three
	// units a change end one within about 280 changes.
	const uint64_t bound = 2 * (800 + 1024 / 32) / 3 + 2 * 100;
	int batches = 0;
	while (stats().compactions < passes + 3 && batches < 200) {
		change(100);
		ASSERT_EQ(flush(), 0);
		++batches;
		EXPECT_LE(stats().log_changes, bound) << "after batch " << batches;
	}
	ASSERT_LT(batches, 200) << "three passes ended";
	// Cleaning rides on later commits.
	for (int i = 0; i < 10; ++i) {
		change(100);
		ASSERT_EQ(flush(), 0);
	}
	EXPECT_LE(one(path, "SELECT count(DISTINCT gen) FROM lease_chunks"), 2);
	EXPECT_GE(one(path, "SELECT gen FROM lease_snapshots"), 4) << "passes made generations";
	EXPECT_EQ(one(path, "SELECT count(*) FROM lease_snapshots"), 1);
	// A row a batch; a pass folds about three, whose rows go at the next
	// step: without the cleaning, the log would hold every one of the 40 or
	// more batches.
	EXPECT_LE(one(path, "SELECT count(*) FROM lease_log l JOIN lease_snapshots s"
	                    " ON l.pool = s.pool WHERE l.seq <= s.through_seq"),
	          4)
	        << "the folded rows went";
	EXPECT_LE(one(path, "SELECT count(*) FROM lease_log"), 8);
	ASSERT_EQ(close(), 0);
	EXPECT_EQ(restored(path), durable);
}

// gwcore_lease_compact(): the pending batch committed, the log folded whole
// (no log row, one generation), the statistics say so, the leases are the
// same before and after a reopen; refused on a read-only or failed store.
TEST_F(Compaction, CompactFoldsTheWholeLog)
{
	ASSERT_EQ(open(path), 0);
	change(3000);
	ASSERT_EQ(flush(), 0);
	// A few changes a batch, until some wait in the log (a pass of a pool
	// this small may end within one commit).
	for (int i = 0; i < 100 && stats().log_changes < 20; ++i) {
		change(10);
		ASSERT_EQ(flush(), 0);
	}
	ASSERT_GE(stats().log_changes, 20u);
	change(30);
	uint64_t passes = stats().compactions;
	ASSERT_EQ(gwcore_lease_compact(store), 0) << gwcore_lease_errmsg(store);
	durable = made;
	EXPECT_EQ(gwcore_lease_durable_seq(store), gwcore_lease_last_seq(store));
	EXPECT_EQ(stats().log_changes, 0u);
	EXPECT_EQ(stats().compactions, passes + 1);
	EXPECT_EQ(one(path, "SELECT count(*) FROM lease_log"), 0);
	EXPECT_EQ(one(path, "SELECT count(DISTINCT gen) FROM lease_chunks"), 1);
	EXPECT_EQ(one(path, "SELECT leases FROM lease_snapshots"),
	          static_cast<long long>(durable.size()));
	EXPECT_EQ(stored_leases(store), durable);
	EXPECT_EQ(pool_agrees(store, pool), "");
	// A log of more rows than one cleaning step deletes (a change a flush:
	// too little work earned for the commits to fold any).
	for (int i = 0; i < 150; ++i) {
		change(1);
		ASSERT_EQ(flush(), 0);
	}
	ASSERT_GE(one(path, "SELECT count(*) FROM lease_log"), 100);
	ASSERT_EQ(gwcore_lease_compact(store), 0) << gwcore_lease_errmsg(store);
	EXPECT_EQ(one(path, "SELECT count(*) FROM lease_log"), 0);
	EXPECT_EQ(stored_leases(store), durable);
	ASSERT_EQ(close(), 0);
	EXPECT_EQ(restored(path), durable);

	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.read_only = 1;
	ASSERT_EQ(gwcore_lease_open(&store, ("sqlite:" + path).c_str(), &o), 0);
	EXPECT_EQ(gwcore_lease_compact(store), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(close(), 0);
	EXPECT_EQ(gwcore_lease_compact(nullptr), GWCORE_LEASE_EINVAL);

	ASSERT_EQ(open(path), 0);
	change(10);
	sqlite_fault_plan plan;
	plan.fail_sync_at = 0;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	EXPECT_EQ(gwcore_lease_compact(store), GWCORE_LEASE_EIO);
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	EXPECT_EQ(gwcore_lease_compact(store), GWCORE_LEASE_EFAILED);
	EXPECT_EQ(close(), GWCORE_LEASE_EFAILED);
	EXPECT_EQ(restored(path), durable);
}

} // namespace
