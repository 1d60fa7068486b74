// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Leases that end, on the SQLite store: the end set when a lease is taken
// and renewed, expired leases hidden from the finds and reclaimed by the
// tick in slices or at once, the hold-down of an address after its lease
// ended, the ends and holds an attach bounds, and the pool's recorded
// definition. The store runs on a clock of the test's own, except where the
// system's clock itself is under test.
#include <string>
#include <vector>

#include <poll.h>
#include <sqlite3.h>
#include <time.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "lifetime_fixture.h"

namespace
{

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

// The clock set forward by J ends the leases whose end lies within J of now
// (each at most J early), and no later one; set back, it ends none until it
// reaches their ends again (later by as much).
TEST_F(Lifetime, AClockThatJumpsEndsLeasesAtMostTheJumpEarly)
{
	start(20);
	ASSERT_EQ(alloc("a"), 0); // ends at 20
	clock.now += 10 * sec;
	ASSERT_EQ(alloc("b"), 0); // ends at 30
	clock.now += 10 * sec;
	ASSERT_EQ(alloc("c"), 0); // ends at 40
	EXPECT_EQ(tick(), 1u) << "a, due at 20";
	clock.now += 15 * sec; // forward by 15 s at 20
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 0);
	EXPECT_EQ(tick(), 1u) << "b, 10 s before its end";
	EXPECT_EQ(find("b"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(find("c"), 0) << "c ends 20 s after the instant the clock was at";
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 5000);
	clock.now -= 100 * sec; // back by 100 s
	EXPECT_EQ(gwcore_lease_timeout_ms(store), 105000);
	EXPECT_EQ(tick(), 0u);
	EXPECT_EQ(find("c"), 0);
	EXPECT_EQ(stored_leases(store).size(), 1u);
}

// In an IPv6 pool a held /64 is kept whole for its owner, through a restart:
// a named request for an address inside it is served another /64.
TEST_F(Lifetime, AHeldIpv6PrefixWaitsForItsOwner)
{
	cfg = PoolConfig::of("2001:db8::/62");
	start(10, 10);
	ASSERT_EQ(alloc("a", "::"), 0);
	std::string a = addr();
	ASSERT_EQ(last.addr.len, 8);
	ASSERT_EQ(release("a"), 0);
	restart(10, 10);
	EXPECT_EQ(rows(), (Rows{"a " + a + " 10 1"}));
	in46_addr inside = last.addr;
	inside.len = 16;
	inside.v6.s6_addr[15] = 7;
	std::string named = text_of(inside);
	ASSERT_EQ(alloc("b", named.c_str()), 0);
	EXPECT_NE(addr(), a);
	ASSERT_EQ(alloc("a", "::"), 0);
	EXPECT_EQ(addr(), a);
	EXPECT_EQ(last.expires_us, t0 + 10 * sec);
	clock.now += 10 * sec;
	EXPECT_EQ(tick(), 2u) << "both leases ended";
	EXPECT_EQ(rows().size(), 2u);
	clock.now += 10 * sec;
	EXPECT_EQ(tick(), 2u) << "both holds ended";
	EXPECT_EQ(rows(), Rows{});
	EXPECT_EQ(members_in_use(pool), Rows{});
}

} // namespace
