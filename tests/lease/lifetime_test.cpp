// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Leases that end, on the SQLite store: the end set when a lease is taken
// and renewed, expired leases hidden from the finds and reclaimed by the
// tick in slices or at once, the hold-down of an address after its lease
// ended, the ends and holds an attach bounds, and the pool's recorded
// definition. The store runs on a clock of the test's own (a counter it
// advances), except where the system's clock itself is under test. Every
// row is read back from the file by a connection of the test's own.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "log_capture.h"
#include "pool_check.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;

// The test's wall clock, in microseconds since 1970.
struct TestClock {
	int64_t now = 1800000000LL * 1000000;
};

int64_t test_clock(void *ctx)
{
	return static_cast<TestClock *>(ctx)->now;
}

constexpr int64_t sec = 1000000;

// The lease rows of the file as "owner address end held", by owner, read by
// a connection of the test's own; the end relative to base, in seconds ("-"
// for none).
std::vector<std::string> disk_rows(const std::string &file, int64_t base)
{
	sqlite3 *db = nullptr;
	std::vector<std::string> out;
	if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
		sqlite3_close(db);
		return {"cannot open"};
	}
	sqlite3_stmt *s = nullptr;
	if (sqlite3_prepare_v2(db,
	                       "SELECT owner, addr, expires_us, held FROM leases ORDER BY owner",
	                       -1, &s, nullptr) != SQLITE_OK)
		out.push_back(sqlite3_errmsg(db));
	while (s && sqlite3_step(s) == SQLITE_ROW) {
		in46_addr a{};
		a.len = static_cast<uint8_t>(sqlite3_column_bytes(s, 1));
		std::memcpy(&a.v6, sqlite3_column_blob(s, 1), a.len);
		int64_t end = sqlite3_column_int64(s, 2);
		std::string e = end ? std::to_string((end - base) / sec) : "-";
		if (end && (end - base) % sec)
			e += "+" + std::to_string((end - base) % sec) + "us";
		out.push_back(std::string(static_cast<const char *>(sqlite3_column_blob(s, 0)),
		                          size_t(sqlite3_column_bytes(s, 0))) +
		              " " + text_of(a) + " " + e + " " +
		              std::to_string(sqlite3_column_int(s, 3)));
	}
	sqlite3_finalize(s);
	sqlite3_close(db);
	return out;
}

// Every record of the store as "owner address end held", as foreach gives
// them, by owner.
std::vector<std::string> listed(gwcore_lease_store *store, int64_t base)
{
	struct ctx {
		int64_t base;
		std::vector<std::string> out;
	} c{base, {}};
	int rc = gwcore_lease_foreach(
	        store, nullptr,
	        [](const gwcore_lease *l, void *p) -> int {
		        auto *w = static_cast<ctx *>(p);
		        w->out.push_back(std::string(reinterpret_cast<const char *>(l->owner),
		                                     l->owner_len) +
		                         " " + text_of(l->addr) + " " +
		                         (l->expires_us
		                                  ? std::to_string((l->expires_us - w->base) / sec)
		                                  : "-") +
		                         " " + std::to_string(l->held));
		        return 0;
	        },
	        &c);
	std::sort(c.out.begin(), c.out.end());
	if (rc != 0)
		c.out.push_back("foreach failed " + std::to_string(rc));
	return c.out;
}

// The addresses of the members in use in pool's ippool (which must hold
// together), and those of every record the store lists (leases, expired ones
// and holds included), sorted: equal when every record holds its member.
std::vector<std::string> members_in_use(gwcore_lease_pool *pool)
{
	const ippool *p = gwcore_lease_ippool(pool);
	std::vector<const ippool_member *> used;
	std::vector<std::string> out;
	for (uint32_t i = 0; i < p->listsize; ++i)
		if (p->members[i].inuse)
			used.push_back(&p->members[i]), out.push_back(text_of(p->members[i].addr));
	std::string fault = pool_check(p, used);
	if (!fault.empty())
		out.push_back("pool: " + fault);
	std::sort(out.begin(), out.end());
	return out;
}

std::vector<std::string> recorded_addrs(gwcore_lease_store *store)
{
	std::vector<std::string> out;
	for (const std::string &row : listed(store, 0)) {
		size_t a = row.find(' ') + 1;
		out.push_back(row.substr(a, row.find(' ', a) - a));
	}
	std::sort(out.begin(), out.end());
	return out;
}

class Lifetime : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		path = dir.file("l.db");
		uri = "sqlite:" + path;
		t0 = clock.now;
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
	}
	void open(int durability = GWCORE_LEASE_SYNC)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = 1;
		o.clock_us = test_clock;
		o.clock_ctx = &clock;
		ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
	}
	int attach(uint32_t lifetime_s, uint32_t hold_down_s)
	{
		gwcore_lease_pool_config c = cfg.c();
		c.lifetime_s = lifetime_s;
		c.hold_down_s = hold_down_s;
		return gwcore_lease_attach(store, &c, &pool);
	}
	// Open and attach pool0 with the lifetime and hold-down given.
	void start(uint32_t lifetime_s, uint32_t hold_down_s = 0,
	           int durability = GWCORE_LEASE_SYNC)
	{
		open(durability);
		ASSERT_EQ(attach(lifetime_s, hold_down_s), 0) << gwcore_lease_errmsg(store);
	}
	void restart(uint32_t lifetime_s, uint32_t hold_down_s = 0)
	{
		ASSERT_EQ(gwcore_lease_close(store), 0);
		store = nullptr;
		start(lifetime_s, hold_down_s);
	}
	// alloc's result; the lease in last.
	int alloc(const std::string &owner, const char *req = "0.0.0.0", int wantstatic = 0)
	{
		in46_addr r = addr_of(req);
		return gwcore_lease_alloc(pool, owner.data(), owner.size(), &r, wantstatic, &last);
	}
	int renew(const std::string &owner)
	{
		return gwcore_lease_renew(pool, owner.data(), owner.size(), &last);
	}
	int release(const std::string &owner)
	{
		return gwcore_lease_release(pool, owner.data(), owner.size(), &last);
	}
	int find(const std::string &owner)
	{
		gwcore_lease l;
		return gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l);
	}
	int find_addr(const char *a)
	{
		gwcore_lease l;
		in46_addr x = addr_of(a);
		return gwcore_lease_find_addr(pool, &x, &l);
	}
	uint64_t tick()
	{
		gwcore_lease_flush_info info{};
		EXPECT_EQ(gwcore_lease_tick(store, &info), 0) << gwcore_lease_errmsg(store);
		return info.count;
	}
	std::vector<std::string> rows()
	{
		return disk_rows(path, t0);
	}
	std::string addr() const
	{
		return text_of(last.addr);
	}

	TempDir dir;
	std::string path, uri;
	TestClock clock;
	int64_t t0 = 0;
	PoolConfig cfg = PoolConfig::of("10.0.0.0/29", "10.1.0.0/29");
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	gwcore_lease last{};
};

using Rows = std::vector<std::string>;

// A lease ends lifetime seconds after it was taken, renewed or allocated
// again; every renewal is a change, on disk before the call returns. A pool
// without a lifetime gives leases without an end, and renewing changes
// nothing there.
TEST_F(Lifetime, TakenRenewedAndAllocatedAgainMoveTheEnd)
{
	start(60);
	ASSERT_EQ(alloc("a"), 0);
	EXPECT_EQ(last.expires_us, t0 + 60 * sec);
	EXPECT_EQ(last.held, 0);
	EXPECT_EQ(last.seq, 1u);
	std::string a = addr();
	EXPECT_EQ(rows(), (Rows{"a " + a + " 60 0"}));

	clock.now += 30 * sec;
	ASSERT_EQ(renew("a"), 0);
	EXPECT_EQ(last.expires_us, t0 + 90 * sec);
	EXPECT_EQ(last.seq, 2u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 2u);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 90 0"}));

	clock.now += 10 * sec;
	ASSERT_EQ(alloc("a", "10.0.0.6"), 0) << "the same lease, whatever the request";
	EXPECT_EQ(addr(), a);
	EXPECT_EQ(last.expires_us, t0 + 100 * sec);
	EXPECT_EQ(last.seq, 3u);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 100 0"}));
	EXPECT_EQ(renew("b"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_last_seq(store), 3u) << "a refused renewal is no change";

	// The ends survive a restart as they are.
	restart(60);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 100 0"}));
	gwcore_lease l;
	ASSERT_EQ(gwcore_lease_find_owner(pool, "a", 1, &l), 0);
	EXPECT_EQ(l.expires_us, t0 + 100 * sec);

	// Without a lifetime (attached so, which clears every end): no end,
	// renewing answers the lease unchanged and is no change.
	restart(0);
	EXPECT_EQ(rows(), (Rows{"a " + a + " - 0"}));
	uint64_t seq = gwcore_lease_last_seq(store);
	ASSERT_EQ(renew("a"), 0);
	EXPECT_EQ(last.expires_us, 0);
	ASSERT_EQ(alloc("a"), 0);
	EXPECT_EQ(gwcore_lease_last_seq(store), seq);
	ASSERT_EQ(alloc("b"), 0);
	EXPECT_EQ(last.expires_us, 0);
}

// Past its end a lease is not found (by owner or address), cannot be
// renewed, but can be released; its owner allocating again gets it back
// renewed. timeout_ms counts down to the end and is 0 once it is due; the
// tick then reclaims it: its row goes and its member returns to the pool.
TEST_F(Lifetime, AnExpiredLeaseIsHiddenThenReclaimedByTheTick)
{
	start(10);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	clock.now += 4 * sec;
	ASSERT_EQ(alloc("b"), 0);
	std::string b = addr();
	ASSERT_EQ(alloc("c"), 0);
	std::string c = addr();
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 6000);
	clock.now += 5 * sec + 999000;
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 1) << "rounded up, never early";
	EXPECT_EQ(find("a"), 0);
	clock.now += 1000;
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(find("a"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(find_addr(a.c_str()), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(renew("a"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(find("b"), 0);
	EXPECT_EQ(find_addr(b.c_str()), 0);

	clock.now += 4 * sec;
	EXPECT_EQ(find("b"), GWCORE_LEASE_ENOENT);
	ASSERT_EQ(release("b"), 0) << "an expired lease not yet reclaimed is released";
	EXPECT_EQ(addr(), b);
	ASSERT_EQ(alloc("c", "10.0.0.7"), 0);
	EXPECT_EQ(addr(), c) << "the expired lease back, renewed";
	EXPECT_EQ(last.expires_us, clock.now + 10 * sec);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 10 0", "c " + c + " 24 0"}));

	EXPECT_EQ(tick(), 1u);
	EXPECT_EQ(rows(), (Rows{"c " + c + " 24 0"}));
	EXPECT_EQ(pool_agrees(store, pool), "");
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 10000);
	EXPECT_EQ(tick(), 0u) << "nothing due";
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
	EXPECT_EQ(st.reclaimed, 1u);
	EXPECT_EQ(st.renewed, 1u) << "c's, allocating again";
}

// A tick ends at most one slice, soonest end first, over every attached
// pool; timeout_ms stays 0 while more are due. reclaim() ends every due
// lease of its pool at once and counts them.
TEST_F(Lifetime, TheTickReclaimsInSlicesSoonestFirst)
{
	// Many leases are taken in one batch, then served by a synchronous store.
	cfg = PoolConfig::of("10.0.0.0/20");
	start(100, 0, GWCORE_LEASE_GROUP);
	const unsigned n = 2 * GWCORE_LEASE_RECLAIM_SLICE + 300;
	for (unsigned i = 0; i < n; ++i) {
		clock.now += 1000; // every lease a millisecond after the one before
		ASSERT_EQ(alloc("o" + std::to_string(i)), 0);
	}
	restart(100);
	// One of another pool, due between the slices of this one.
	gwcore_lease_pool *one = pool;
	cfg = PoolConfig::of("10.9.0.0/24");
	cfg.name = "other";
	ASSERT_EQ(attach(100, 0), 0);
	gwcore_lease_pool *other = pool;
	clock.now = t0 + 1500 * 1000; // after o1499's allocation
	ASSERT_EQ(alloc("x"), 0);
	pool = one;
	clock.now = t0 + 100 * sec + 1500 * 1000 - 1; // o0..o1498 due
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(tick(), GWCORE_LEASE_RECLAIM_SLICE);
	EXPECT_EQ(find("o1023"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(tick(), 1499u - GWCORE_LEASE_RECLAIM_SLICE);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 1) << "o1499 and x next";
	EXPECT_EQ(stored_leases(store, "other").size(), 1u);
	clock.now += 500 * 1000; // o1499..o1998 due
	uint64_t count = 0;
	ASSERT_EQ(gwcore_lease_reclaim(pool, &count), 0);
	EXPECT_EQ(count, 500u);
	EXPECT_EQ(stored_leases(store, "pool0").size(), n - 1999u);
	EXPECT_EQ(stored_leases(store, "other").size(), 1u) << "reclaim() ends its own pool's";
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(tick(), 1u);
	EXPECT_EQ(stored_leases(store, "other").size(), 0u);
	EXPECT_EQ(pool_agrees(store, pool), "");
	EXPECT_EQ(pool_agrees(store, other, "other"), "");
}

// In group mode a slice goes into the batch: not durable before the flush,
// undone in memory with the batch when the flush fails (not here: see the
// fault tests), made durable by it.
TEST_F(Lifetime, InGroupModeASliceIsInTheBatch)
{
	start(5, 0, GWCORE_LEASE_GROUP);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	gwcore_lease_flush_info info{};
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	clock.now += 5 * sec;
	EXPECT_EQ(tick(), 0u) << "the reclaim is pending, not durable";
	EXPECT_EQ(gwcore_lease_last_seq(store), 2u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 5 0"}));
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	EXPECT_EQ(info.count, 1u);
	EXPECT_EQ(rows(), Rows{});
}

// A hold-down keeps a released or reclaimed address for its last owner: no
// one else gets it (a named dynamic request is served another address, a
// static one answered as for an address in use), the owner allocating again
// gets it back, a restart keeps it; it is listed held, found by no find,
// neither released nor renewed; its end at a tick frees the member.
TEST_F(Lifetime, AHeldAddressWaitsForItsOwner)
{
	start(0, 30);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	ASSERT_EQ(alloc("s", "10.1.0.3", 1), 0);
	ASSERT_EQ(release("a"), 0);
	EXPECT_EQ(last.held, 0) << "the lease given back";
	EXPECT_EQ(last.seq, 3u);
	ASSERT_EQ(release("s"), 0);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 30 1", "s 10.1.0.3 30 1"}));
	EXPECT_EQ(listed(store, t0), (Rows{"a " + a + " 30 1", "s 10.1.0.3 30 1"}));
	EXPECT_EQ(find("a"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(find_addr(a.c_str()), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(release("a"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(renew("a"), GWCORE_LEASE_ENOENT);

	ASSERT_EQ(alloc("b", a.c_str()), 0);
	EXPECT_NE(addr(), a) << "a named dynamic request gets another address";
	std::string b = addr();
	ASSERT_EQ(alloc("t", "10.1.0.5", 1), 0);
	EXPECT_EQ(alloc("u", "10.1.0.5", 1), -204) << "a static address in use";
	EXPECT_EQ(alloc("u", "10.1.0.3", 1), -204) << "a held static address: the same answer";

	restart(0, 30);
	EXPECT_EQ(listed(store, t0), (Rows{"a " + a + " 30 1", "b " + b + " - 0", "s 10.1.0.3 30 1",
	                                   "t 10.1.0.5 - 0"}));
	EXPECT_EQ(alloc("u", "10.1.0.3", 1), -204) << "still held after the restart";
	clock.now += 10 * sec;
	uint64_t seq = gwcore_lease_last_seq(store);
	ASSERT_EQ(alloc("a", "10.0.0.7"), 0);
	EXPECT_EQ(addr(), a) << "the same address back";
	EXPECT_EQ(last.held, 0);
	EXPECT_EQ(last.seq, seq + 1) << "a change";
	EXPECT_EQ(last.taken_us, clock.now);
	EXPECT_EQ(find("a"), 0);

	EXPECT_EQ(gwcore_lease_timeout_ms(store), 20000);
	clock.now += 20 * sec;
	EXPECT_EQ(tick(), 1u);
	EXPECT_EQ(rows(), (Rows{"a " + a + " - 0", "b " + b + " - 0", "t 10.1.0.5 - 0"}));
	ASSERT_EQ(alloc("u", "10.1.0.3", 1), 0) << "free once the hold ended";
	EXPECT_EQ(pool_agrees(store, pool), "");
}

// A lease reclaimed in a pool with a hold-down is held for its owner; the
// hold ends at a later tick. The statistics count both.
TEST_F(Lifetime, AReclaimedLeaseIsHeldDown)
{
	start(10, 20);
	ASSERT_EQ(alloc("a"), 0);
	std::string a = addr();
	ASSERT_EQ(alloc("b"), 0);
	clock.now += 5 * sec;
	ASSERT_EQ(renew("b"), 0);
	clock.now += 5 * sec;
	EXPECT_EQ(tick(), 1u);
	std::string b = addr();
	EXPECT_EQ(rows(), (Rows{"a " + a + " 30 1", "b " + b + " 15 0"}));

	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
	EXPECT_EQ(st.reclaimed, 1u);
	EXPECT_EQ(st.renewed, 1u);
	EXPECT_EQ(st.held, 1u);
	EXPECT_EQ(st.expired, 0u);
	EXPECT_EQ(st.oldest_us, t0);
	clock.now += 10 * sec;
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
	EXPECT_EQ(st.expired, 1u) << "b";

	struct seen {
		std::vector<gwcore_lease_pool_stats> pools;
	} s;
	ASSERT_EQ(gwcore_lease_foreach_pool(
	                  store,
	                  [](const gwcore_lease_pool_stats *p, void *c) -> int {
		                  static_cast<seen *>(c)->pools.push_back(*p);
		                  return 0;
	                  },
	                  &s),
	          0);
	ASSERT_EQ(s.pools.size(), 1u);
	const gwcore_lease_pool_stats &p = s.pools[0];
	EXPECT_STREQ(p.config,
	             "10.0.0.0/29 static=10.1.0.0/29 flags=0 blacklist=- lifetime=10 hold_down=20");
	EXPECT_EQ(p.lifetime_s, 10u);
	EXPECT_EQ(p.hold_down_s, 20u);
	EXPECT_EQ(p.dynamic_leases, 1u) << "the held address is no lease";
	EXPECT_EQ(p.held, 1u);
	EXPECT_EQ(p.expired, 1u);
	EXPECT_EQ(p.renewed, 1u);
	EXPECT_EQ(p.reclaimed, 1u);
	EXPECT_EQ(p.oldest_us, t0);

	clock.now += 10 * sec;
	EXPECT_EQ(tick(), 2u) << "b reclaimed (held) and a's hold ended";
	EXPECT_EQ(rows(), (Rows{"b " + b + " 50 1"}));
	ASSERT_EQ(gwcore_lease_get_stats(store, &st), 0);
	EXPECT_EQ(st.reclaimed, 2u) << "an ended hold is no lease reclaimed";
}

// Attaching bounds the recorded ends: with a lifetime every lease without an
// end, or ending later than now + lifetime, ends then (the others keep
// theirs); without one no lease ends; holds end no later than now +
// hold-down, and at once without a hold-down (their rows go, their members
// free). Every end changed is durable when attach returns.
TEST_F(Lifetime, AttachBoundsTheRecordedEnds)
{
	start(0, 50);
	for (const char *o : {"a", "b", "c", "h"})
		ASSERT_EQ(alloc(o), 0);
	std::string h = addr();
	ASSERT_EQ(release("h"), 0);
	Rows want = rows();
	ASSERT_EQ(want.size(), 4u);
	EXPECT_EQ(want[3], "h " + h + " 50 1");

	restart(100, 50);
	Rows r = rows();
	ASSERT_EQ(r.size(), 4u);
	for (size_t i = 0; i < 3; ++i)
		EXPECT_EQ(r[i].substr(r[i].size() - 6), " 100 0") << r[i];
	EXPECT_EQ(r[3], "h " + h + " 50 1") << "a hold within the hold-down keeps its end";

	clock.now += 10 * sec;
	ASSERT_EQ(renew("a"), 0); // ends at 110
	restart(50, 20);
	r = rows();
	EXPECT_EQ(r[0].substr(r[0].size() - 5), " 60 0") << "bounded by now + 50: " << r[0];
	EXPECT_EQ(r[3], "h " + h + " 30 1") << "bounded by now + 20";
	clock.now += 5 * sec;
	restart(60, 20);
	r = rows();
	EXPECT_EQ(r[0].substr(r[0].size() - 5), " 60 0") << "an end within the bound stays";

	restart(0, 0);
	r = rows();
	ASSERT_EQ(r.size(), 3u) << "the hold ended at attach";
	for (const std::string &row : r)
		EXPECT_EQ(row.substr(row.size() - 4), " - 0") << row;
	EXPECT_EQ(pool_agrees(store, pool), "");
	EXPECT_EQ(alloc("z", h.c_str()), 0);
	EXPECT_EQ(addr(), h) << "the member of the ended hold is free";
}

// The store records each pool's definition at attach; attach_recorded
// attaches it by that (its prefixes, static range, flags, blacklist with
// its prefix lengths, keep_unrestorable, lifetime, hold-down), and refuses a
// pool it does not record.
TEST_F(Lifetime, APoolIsAttachedAgainByItsRecordedDefinition)
{
	cfg = PoolConfig::of("10.0.0.0/28", "10.1.0.0/29", 0, {"10.0.0.3/30", "10.0.0.9"});
	cfg.keep = 1;
	start(40, 7);
	ASSERT_EQ(alloc("k", "10.1.0.6", 1), 0);
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;

	open();
	gwcore_lease_pool *p = nullptr;
	EXPECT_EQ(gwcore_lease_attach_recorded(store, "nosuch", &p), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(p, nullptr);
	ASSERT_EQ(gwcore_lease_attach_recorded(store, "pool0", &pool), 0)
	        << gwcore_lease_errmsg(store);
	EXPECT_EQ(gwcore_lease_attach_recorded(store, "pool0", &p), GWCORE_LEASE_EBUSY);
	const ippool *ipp = gwcore_lease_ippool(pool);
	ASSERT_NE(ipp, nullptr);
	// Fourteen dynamic members: the blacklisted addresses are not in the pool.
	for (int i = 0; i < 14; ++i) {
		ASSERT_EQ(alloc("d" + std::to_string(i)), 0) << i;
		EXPECT_NE(addr(), "10.0.0.3");
		EXPECT_NE(addr(), "10.0.0.9");
	}
	EXPECT_EQ(alloc("d14"), -211);
	EXPECT_EQ(alloc("s", "10.1.0.7", 1), 0) << "the static range";
	EXPECT_EQ(last.expires_us, clock.now + 40 * sec) << "the lifetime";
	ASSERT_EQ(release("s"), 0);
	EXPECT_EQ(rows().back(), "s 10.1.0.7 7 1") << "the hold-down";
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
	sqlite3_stmt *st = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db,
	                             "SELECT definition || '|' || keep_unrestorable || '|' ||"
	                             " lifetime_s || '|' || hold_down_s FROM pool_defs",
	                             -1, &st, nullptr),
	          SQLITE_OK);
	ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
	EXPECT_STREQ(
	        reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
	        "10.0.0.0/28 static=10.1.0.0/29 flags=0 blacklist=10.0.0.3/30,10.0.0.9/32|1|40|7")
	        << "the blacklist's prefixes whole";
	sqlite3_finalize(st);
	sqlite3_close(db);
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;

	// keep_unrestorable: a pool attached again without the static range keeps
	// k's lease; attached by its record, the definition is that one's.
	cfg = PoolConfig::of("10.0.0.0/28");
	cfg.keep = 1;
	start(40, 7);
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 1u);
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;
	open();
	ASSERT_EQ(gwcore_lease_attach_recorded(store, "pool0", &pool), 0);
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 1u) << "kept, not dropped";
	EXPECT_EQ(stored_leases(store).count("k"), 1u);
}

// With the system's clock (no clock of the test's): a lease of one second
// is found until its end, and gone at the tick the timer asks for after it.
TEST_F(Lifetime, ALeaseEndsOnTheSystemClock)
{
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.create = 1;
	ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0) << gwcore_lease_errmsg(nullptr);
	ASSERT_EQ(attach(1, 0), 0);
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	int64_t before = int64_t(ts.tv_sec) * sec + ts.tv_nsec / 1000;
	ASSERT_EQ(alloc("a"), 0);
	EXPECT_GE(last.expires_us, before + sec);
	EXPECT_LE(last.expires_us, before + 3 * sec);
	EXPECT_EQ(find("a"), 0);
	int waits = 0;
	for (int t; (t = gwcore_lease_timeout_ms(store)) > 0 && waits < 10; ++waits) {
		EXPECT_LE(t, 1000);
		poll(nullptr, 0, t);
	}
	clock_gettime(CLOCK_REALTIME, &ts);
	EXPECT_GE(int64_t(ts.tv_sec) * sec + ts.tv_nsec / 1000, last.expires_us)
	        << "never due early";
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(find("a"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(tick(), 1u);
	EXPECT_EQ(stored_leases(store).size(), 0u);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1);
}

// A renewal submitted in group mode completes with the flush that makes it
// durable, as an allocation does; one of an owner without a lease at once.
TEST_F(Lifetime, ASubmittedRenewalCompletesWhenDurable)
{
	start(30, 0, GWCORE_LEASE_GROUP);
	ASSERT_EQ(alloc("a"), 0);
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	clock.now += 10 * sec;
	gwcore_lease_request req{};
	req.size = sizeof(req);
	req.kind = GWCORE_LEASE_REQ_RENEW;
	req.pool = pool;
	req.owner = "a";
	req.owner_len = 1;
	uint64_t t1 = 0, t2 = 0;
	ASSERT_EQ(gwcore_lease_submit(store, &req, &t1), 0);
	req.owner = "b";
	ASSERT_EQ(gwcore_lease_submit(store, &req, &t2), 0);
	gwcore_lease_completion c;
	ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
	EXPECT_EQ(c.ticket, t2);
	EXPECT_EQ(c.result, GWCORE_LEASE_ENOENT);
	EXPECT_STREQ(c.text, "no lease of that owner");
	EXPECT_EQ(gwcore_lease_next_completion(store, &c), GWCORE_LEASE_ENOENT);
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
	EXPECT_EQ(c.ticket, t1);
	EXPECT_EQ(c.result, 0);
	EXPECT_EQ(c.lease.expires_us, t0 + 40 * sec);
	EXPECT_EQ(rows(), (Rows{"a " + text_of(c.lease.addr) + " 40 0"}));
}

// Storage failing during a reclaim slice, synchronous: the tick fails, the
// store fails, the leases of the slice are back in memory (members taken,
// not counted as reclaimed) and on disk as they were; opened again the store
// has every lease and reclaims them.
TEST_F(Lifetime, AFailedSliceIsUndone)
{
	start(10, 5);
	for (const char *o : {"a", "b", "c"})
		ASSERT_EQ(alloc(o), 0);
	clock.now += 10 * sec;
	ASSERT_EQ(alloc("d"), 0); // not due
	Rows before = rows();
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_eio;
	plan.fail_at = 0;
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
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
	EXPECT_EQ(rows(), before);
	EXPECT_EQ(members_in_use(pool), recorded_addrs(store)) << "the members back";
	EXPECT_EQ(members_in_use(pool).size(), 4u);
	EXPECT_EQ(listed(store, t0), (Rows{"a 10.0.0.0 10 0", "b 10.0.0.1 10 0", "c 10.0.0.2 10 0",
	                                   "d 10.0.0.3 20 0"}));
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
	EXPECT_EQ(rows(), before);
	EXPECT_EQ(tick(), 3u);
	EXPECT_EQ(listed(store, t0), (Rows{"a 10.0.0.0 15 1", "b 10.0.0.1 15 1", "c 10.0.0.2 15 1",
	                                   "d 10.0.0.3 20 0"}));
}

// Group mode: a slice in the batch whose flush fails is undone with the whole
// batch; the next open finds the batch whole or not at all, and never loses
// the durable lease.
TEST_F(Lifetime, AFailedBatchUndoesItsSlice)
{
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
	sqlite_fault_plan plan;
	plan.fail_sync_at = 0;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	{
		LogCapture log;
		EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EIO);
	}
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	EXPECT_EQ(gwcore_lease_last_seq(store) - gwcore_lease_durable_seq(store), 3u);
	EXPECT_EQ(members_in_use(pool), recorded_addrs(store));
	EXPECT_EQ(members_in_use(pool).size(), 3u) << "a, b and c";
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
		ASSERT_EQ(after.size(), 2u) << "the batch whole";
		EXPECT_EQ(after[0].substr(0, 2), "c ");
		EXPECT_EQ(after[1].substr(0, 2), "e ");
	}
	EXPECT_EQ(find("c"), 0);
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

} // namespace
