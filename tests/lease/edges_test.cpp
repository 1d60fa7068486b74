// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite lease store at its edges: owner keys and pool names at their
// longest and one byte longer, through every call that takes them and across
// a reopen; and the exact result of failures below the store: a lease row
// deleted behind the store's back by another client, and a close whose last
// flush cannot be made durable.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <gwcore/lease.h>
#include "lease_helpers.h"
#include "log_capture.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_plan;

class LeaseEdges : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		uri = "sqlite:" + dir.file("l.db");
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
	}
	// Open (group or sync) and attach cfg as name.
	int open(int durability, const std::string &name = "pool0", const char *dyn = "10.0.0.0/29")
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = 1;
		int rc = gwcore_lease_open(&store, uri.c_str(), &o);
		if (rc != 0)
			return rc;
		PoolConfig cfg = PoolConfig::of(dyn);
		cfg.name = name;
		gwcore_lease_pool_config c = cfg.c();
		return gwcore_lease_attach(store, &c, &pool);
	}
	int close()
	{
		int rc = gwcore_lease_close(store);
		store = nullptr;
		pool = nullptr;
		return rc;
	}
	int alloc(const std::string &owner, gwcore_lease *l = nullptr)
	{
		in46_addr any = addr_of("0.0.0.0");
		return gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0, l);
	}

	TempDir dir;
	std::string uri;
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
};

// Owners of 1 and GWCORE_LEASE_OWNER_MAX bytes (any bytes) are taken by
// every call and come back byte for byte after a reopen; 0 and one byte more
// are refused by every call with GWCORE_LEASE_EINVAL and change nothing.
TEST_F(LeaseEdges, OwnerKeysAtTheirLongestAndOneByteLonger)
{
	ASSERT_EQ(open(GWCORE_LEASE_SYNC), 0);
	const std::string one(1, '\x01'), longest(GWCORE_LEASE_OWNER_MAX, '\xfe'),
	        too_long(GWCORE_LEASE_OWNER_MAX + 1, 'o');
	const std::string also_longest = std::string(GWCORE_LEASE_OWNER_MAX - 1, 'o') + "x";
	gwcore_lease l;
	for (const std::string &o : {one, longest, also_longest}) {
		SCOPED_TRACE(o.size());
		ASSERT_EQ(alloc(o, &l), 0);
		EXPECT_EQ(l.owner_len, o.size());
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(l.owner), l.owner_len), o);
		EXPECT_EQ(gwcore_lease_find_owner(pool, o.data(), o.size(), &l), 0);
	}
	const uint64_t seq = gwcore_lease_last_seq(store);
	ASSERT_EQ(seq, 3u);
	in46_addr any = addr_of("0.0.0.0");
	for (size_t len : {size_t(0), size_t(GWCORE_LEASE_OWNER_MAX + 1)}) {
		SCOPED_TRACE(len);
		const std::string o = len ? too_long : std::string();
		EXPECT_EQ(gwcore_lease_alloc(pool, o.data(), len, &any, 0, &l),
		          GWCORE_LEASE_EINVAL);
		EXPECT_EQ(gwcore_lease_find_owner(pool, o.data(), len, &l), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(gwcore_lease_release(pool, o.data(), len, &l), GWCORE_LEASE_EINVAL);
	}
	// The longest key less its last byte is another owner, not a prefix match.
	EXPECT_EQ(gwcore_lease_find_owner(pool, longest.data(), longest.size() - 1, &l),
	          GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_last_seq(store), seq) << "refusals are no changes";

	ASSERT_EQ(close(), 0);
	ASSERT_EQ(open(GWCORE_LEASE_SYNC), 0);
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
	auto stored = stored_leases(store);
	ASSERT_EQ(stored.size(), 3u);
	EXPECT_EQ(stored.count(longest), 1u);
	EXPECT_EQ(stored.count(also_longest), 1u);
	EXPECT_EQ(stored.count(one), 1u);
	EXPECT_EQ(gwcore_lease_release(pool, longest.data(), longest.size(), &l), 0);
	EXPECT_EQ(l.owner_len, longest.size());
	EXPECT_EQ(pool_agrees(store, pool), "");
}

// Pool names of 1 and GWCORE_LEASE_POOL_NAME_MAX bytes of 0x21..0x7e are
// attached, listed and restored under exactly that name; one byte more, or
// a byte outside that range, is refused with GWCORE_LEASE_EINVAL and records
// nothing.
TEST_F(LeaseEdges, PoolNamesAtTheirLongestAndOneByteLonger)
{
	const std::string longest = "!" + std::string(GWCORE_LEASE_POOL_NAME_MAX - 2, 'n') + "~";
	ASSERT_EQ(longest.size(), size_t(GWCORE_LEASE_POOL_NAME_MAX));
	ASSERT_EQ(open(GWCORE_LEASE_SYNC, longest), 0);
	gwcore_lease l;
	ASSERT_EQ(alloc("a", &l), 0);
	EXPECT_STREQ(l.pool, longest.c_str());

	struct Bad {
		const char *why;
		std::string name;
	};
	const std::vector<Bad> bad = {
	        {"one byte longer", std::string(GWCORE_LEASE_POOL_NAME_MAX + 1, 'n')},
	        {"empty", ""},
	        {"a space", "a b"},
	        {"DEL", "a\x7f"},
	        {"a byte above 0x7e", "a\x80"},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.why);
		PoolConfig cfg = PoolConfig::of("10.9.0.0/30");
		cfg.name = b.name;
		gwcore_lease_pool_config c = cfg.c();
		gwcore_lease_pool *other = reinterpret_cast<gwcore_lease_pool *>(1);
		EXPECT_EQ(gwcore_lease_attach(store, &c, &other), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(other, nullptr);
	}
	PoolConfig shortest = PoolConfig::of("10.9.0.0/30");
	shortest.name = "s";
	gwcore_lease_pool_config c = shortest.c();
	gwcore_lease_pool *s = nullptr;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &s), 0);

	ASSERT_EQ(close(), 0);
	ASSERT_EQ(open(GWCORE_LEASE_SYNC, longest), 0);
	std::vector<std::string> names;
	ASSERT_EQ(gwcore_lease_foreach_pool(
	                  store,
	                  [](const gwcore_lease_pool_stats *st, void *ctx) {
		                  static_cast<std::vector<std::string> *>(ctx)->push_back(st->pool);
		                  return 0;
	                  },
	                  &names),
	          0);
	EXPECT_EQ(names, (std::vector<std::string>{longest, "s"}));
	EXPECT_EQ(gwcore_lease_find_owner(pool, "a", 1, &l), 0);
	EXPECT_STREQ(l.pool, longest.c_str());
}

// A lease deleted by another client (a real second connection to the file
// deletes the change-log row of the lease) while the store runs: the
// store's memory is no longer what the file holds, so its next change (the
// release of that very lease) answers GWCORE_LEASE_EIO with its reason and
// the store writes no more; the other owners' leases are as they were.
TEST_F(LeaseEdges, AChangeByAnotherClientFailsTheStore)
{
	ASSERT_EQ(open(GWCORE_LEASE_SYNC), 0);
	ASSERT_EQ(alloc("a"), 0);
	ASSERT_EQ(alloc("b"), 0);
	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open(dir.file("l.db").c_str(), &other), SQLITE_OK);
	char *err = nullptr;
	ASSERT_EQ(
	        sqlite3_exec(other, "DELETE FROM lease_log WHERE seq = 1", nullptr, nullptr, &err),
	        SQLITE_OK)
	        << (err ? err : "");
	ASSERT_EQ(sqlite3_changes(other), 1);
	sqlite3_close(other);

	LogCapture log;
	EXPECT_EQ(gwcore_lease_release(pool, "a", 1, nullptr), GWCORE_LEASE_EIO);
	EXPECT_STREQ(gwcore_lease_errmsg(store),
	             "the lease store was changed by another client while open");
	EXPECT_EQ(gwcore_lease_last_seq(store), 2u) << "the failed release is no change";
	EXPECT_EQ(alloc("c"), GWCORE_LEASE_EFAILED);
	(void)close();
	ASSERT_EQ(open(GWCORE_LEASE_SYNC), 0);
	auto stored = stored_leases(store);
	EXPECT_EQ(stored, (std::map<std::string, std::string>{{"b", "10.0.0.1"}}));
	EXPECT_EQ(pool_agrees(store, pool), "");
}

// Group commit: a close whose final flush fails to sync loses the pending
// changes and says so with GWCORE_LEASE_EIO. What was durable before is
// there after a reopen, nothing else.
TEST_F(LeaseEdges, ACloseThatLosesChangesSaysSo)
{
	ASSERT_EQ(open(GWCORE_LEASE_GROUP), 0);
	ASSERT_EQ(alloc("kept"), 0);
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	ASSERT_EQ(gwcore_lease_durable_seq(store), 1u);
	ASSERT_EQ(alloc("lost"), 0);
	ASSERT_EQ(gwcore_lease_last_seq(store), 2u);
	sqlite_fault_plan plan;
	plan.fail_sync_at = 0;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	LogCapture log;
	EXPECT_EQ(close(), GWCORE_LEASE_EIO);
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	ASSERT_EQ(open(GWCORE_LEASE_GROUP), 0);
	EXPECT_EQ(stored_leases(store), (std::map<std::string, std::string>{{"kept", "10.0.0.0"}}));
	EXPECT_EQ(gwcore_lease_last_seq(store), 1u);
	EXPECT_EQ(pool_agrees(store, pool), "");
	EXPECT_EQ(close(), 0);
}

} // namespace
