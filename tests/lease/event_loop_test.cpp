// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite lease store as an event loop drives it: changes submitted and
// their completions taken later, in synchronous mode (at once) and in group
// mode (with the flush that makes them durable, or that fails: the storage
// failures injected by the tests' failing file layer), the countdown to a
// due flush, and the requests the submit call refuses. Also the store's
// statistics, and the options of the other backend refused at open.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>
#include "lease_helpers.h"
#include "log_capture.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;

// One completion as a line: "t<ticket> u<user> rc <result> <owner> <addr> seq <seq>",
// the lease's part only for a result of 0.
std::string line_of(const gwcore_lease_completion &c)
{
	std::string t = "t" + std::to_string(c.ticket) + " u" +
	                std::to_string(reinterpret_cast<uintptr_t>(c.user)) + " rc " +
	                std::to_string(c.result);
	if (c.result == 0)
		t += " " +
		     std::string(reinterpret_cast<const char *>(c.lease.owner), c.lease.owner_len) +
		     " " + text_of(c.lease.addr) + " seq " + std::to_string(c.lease.seq);
	return t;
}

class LeaseEventLoop : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		path = dir.file("l.db");
		uri = "sqlite:" + path;
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
	}
	// Open in the mode given and attach pool0 on dyn (two members by default).
	void open(int durability, uint32_t interval_ms = 0, const char *dyn = "10.0.0.0/31")
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.interval_ms = interval_ms;
		o.create = 1;
		ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
		PoolConfig cfg = PoolConfig::of(dyn);
		gwcore_lease_pool_config c = cfg.c();
		ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0) << gwcore_lease_errmsg(store);
	}
	int close()
	{
		int rc = gwcore_lease_close(store);
		store = nullptr;
		pool = nullptr;
		return rc;
	}
	// Submit an allocation (any address) or a release for owner, with user
	// number user; the ticket, or 0 when submit refused.
	uint64_t submit(int kind, const std::string &owner, uintptr_t user)
	{
		gwcore_lease_request r{};
		r.size = sizeof(r);
		r.kind = kind;
		r.pool = pool;
		r.owner = owner.data();
		r.owner_len = owner.size();
		r.addr = addr_of("0.0.0.0");
		r.user = reinterpret_cast<void *>(user);
		uint64_t ticket = 0;
		int rc = gwcore_lease_submit(store, &r, &ticket);
		EXPECT_EQ(rc, 0) << gwcore_lease_errmsg(store);
		return rc == 0 ? ticket : 0;
	}
	uint64_t alloc(const std::string &owner, uintptr_t user = 0)
	{
		return submit(GWCORE_LEASE_REQ_ALLOC, owner, user);
	}
	uint64_t release(const std::string &owner, uintptr_t user = 0)
	{
		return submit(GWCORE_LEASE_REQ_RELEASE, owner, user);
	}
	// Every completion there is now, as lines, oldest first.
	std::vector<std::string> completions()
	{
		std::vector<std::string> out;
		gwcore_lease_completion c;
		int rc;
		while ((rc = gwcore_lease_next_completion(store, &c)) == 0)
			out.push_back(line_of(c));
		EXPECT_EQ(rc, GWCORE_LEASE_ENOENT);
		return out;
	}
	gwcore_lease_store_stats stats()
	{
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		EXPECT_EQ(gwcore_lease_get_stats(store, &st), 0);
		return st;
	}

	TempDir dir;
	std::string path, uri;
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
};

using lines = std::vector<std::string>;

// Synchronous: every change is durable when submit returns, so its
// completion is there at once; the store has no descriptor and nothing is
// ever due. Refusals complete the same way with the pool's or the store's
// result.
TEST_F(LeaseEventLoop, SynchronousCompletesAtOnce)
{
	open(GWCORE_LEASE_SYNC);
	EXPECT_EQ(gwcore_lease_fd(store), -1);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1);
	EXPECT_EQ(alloc("a", 7), 1u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	EXPECT_EQ(completions(), (lines{"t1 u7 rc 0 a 10.0.0.0 seq 1"}));
	EXPECT_EQ(alloc("b", 8), 2u);
	EXPECT_EQ(alloc("c", 9), 3u);
	EXPECT_EQ(alloc("a", 10), 4u);
	EXPECT_EQ(release("b", 11), 5u);
	EXPECT_EQ(release("b", 12), 6u);
	EXPECT_EQ(completions(),
	          (lines{"t2 u8 rc 0 b 10.0.0.1 seq 2", "t3 u9 rc -211",
	                 "t4 u10 rc 0 a 10.0.0.0 seq 1", "t5 u11 rc 0 b 10.0.0.1 seq 3",
	                 "t6 u12 rc " + std::to_string(GWCORE_LEASE_ENOENT)}));
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1);
	EXPECT_EQ(gwcore_lease_process(store), 0);
	EXPECT_EQ(completions(), lines{});
	EXPECT_EQ(gwcore_lease_durable_seq(store), 3u);
	EXPECT_EQ(gwcore_lease_fd(store), -1);
}

// Group commit: a change completes with the flush that makes it durable, in
// order, an owner asking again for its pending lease included; refusals
// complete at once.
TEST_F(LeaseEventLoop, GroupCompletesWithTheFlush)
{
	open(GWCORE_LEASE_GROUP);
	EXPECT_EQ(alloc("a", 1), 1u);
	EXPECT_EQ(alloc("b", 2), 2u);
	EXPECT_EQ(release("nobody", 3), 3u);
	EXPECT_EQ(alloc("a", 4), 4u);
	EXPECT_EQ(alloc("c", 5), 5u);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1) << "no interval: nothing is ever due";
	EXPECT_EQ(gwcore_lease_process(store), 0);
	EXPECT_EQ(completions(),
	          (lines{"t3 u3 rc " + std::to_string(GWCORE_LEASE_ENOENT), "t5 u5 rc -211"}));
	EXPECT_EQ(gwcore_lease_durable_seq(store), 0u);
	gwcore_lease_flush_info info{};
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	EXPECT_EQ(info.count, 2u);
	EXPECT_EQ(info.durable_seq, 2u);
	EXPECT_EQ(completions(),
	          (lines{"t1 u1 rc 0 a 10.0.0.0 seq 1", "t2 u2 rc 0 b 10.0.0.1 seq 2",
	                 "t4 u4 rc 0 a 10.0.0.0 seq 1"}));
	// Durable already: an owner asking again completes at once.
	EXPECT_EQ(alloc("b", 6), 6u);
	EXPECT_EQ(completions(), (lines{"t6 u6 rc 0 b 10.0.0.1 seq 2"}));
	EXPECT_EQ(release("a", 7), 7u);
	EXPECT_EQ(alloc("d", 8), 8u);
	EXPECT_EQ(completions(), lines{});
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	EXPECT_EQ(info.count, 2u);
	EXPECT_EQ(completions(),
	          (lines{"t7 u7 rc 0 a 10.0.0.0 seq 3", "t8 u8 rc 0 d 10.0.0.0 seq 4"}));
	ASSERT_EQ(close(), 0);
	open(GWCORE_LEASE_GROUP);
	EXPECT_EQ(stored_leases(store),
	          (std::map<std::string, std::string>{{"b", "10.0.0.1"}, {"d", "10.0.0.0"}}));
}

// With an interval, the time left until the batch is due counts down to 0,
// and process() then flushes it and completes its requests.
TEST_F(LeaseEventLoop, IntervalCountsDownToADueProcess)
{
	constexpr int interval = 300;
	open(GWCORE_LEASE_GROUP, interval);
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1) << "nothing pending";
	EXPECT_EQ(alloc("a", 1), 1u);
	int left = gwcore_lease_timeout_ms(store);
	EXPECT_GE(left, 0);
	EXPECT_LE(left, interval);
	// The time slept is off the time left.
	usleep(100 * 1000);
	int later = gwcore_lease_timeout_ms(store);
	EXPECT_LE(later, std::max(left - 100, 0));
	left = later;
	// Within bound + 2 s the countdown reaches 0, never growing on the way.
	for (int i = 0; i < 230 && left > 0; ++i) {
		usleep(10 * 1000);
		int now = gwcore_lease_timeout_ms(store);
		EXPECT_LE(now, left);
		left = now;
	}
	ASSERT_EQ(left, 0);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 0u) << "due, not yet flushed";
	EXPECT_EQ(completions(), lines{});
	EXPECT_EQ(gwcore_lease_process(store), 0);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	EXPECT_EQ(completions(), (lines{"t1 u1 rc 0 a 10.0.0.0 seq 1"}));
	EXPECT_EQ(gwcore_lease_timeout_ms(store), -1) << "nothing pending after the flush";
}

// A flush that storage refuses (a failed write, a full disk, a failed sync)
// completes every pending request with GWCORE_LEASE_EIO and a zeroed lease;
// the store is failed, so later requests complete at once with
// GWCORE_LEASE_EFAILED, and a reopen finds what was durable before.
TEST_F(LeaseEventLoop, AFailedFlushCompletesEveryPendingRequest)
{
	struct fault {
		const char *name;
		sqlite_fault_kind kind;
	};
	for (fault f : {fault{"write", sqlite_fault_kind::write_eio},
	                fault{"full", sqlite_fault_kind::write_full},
	                fault{"sync", sqlite_fault_kind::sync_eio}}) {
		SCOPED_TRACE(f.name);
		std::filesystem::remove(path);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		open(GWCORE_LEASE_GROUP);
		EXPECT_EQ(alloc("a", 1), 1u);
		ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
		EXPECT_EQ(completions(), (lines{"t1 u1 rc 0 a 10.0.0.0 seq 1"}));
		EXPECT_EQ(alloc("b", 2), 2u);
		EXPECT_EQ(alloc("b", 3), 3u);
		EXPECT_EQ(release("a", 4), 4u);
		EXPECT_EQ(completions(), lines{});
		sqlite_fault_plan plan;
		plan.fail = f.kind;
		plan.fail_at = 0;
		plan.fail_onward = true;
		ASSERT_EQ(sqlite_fault_arm(plan), 0);
		LogCapture log;
		gwcore_lease_flush_info info{};
		EXPECT_EQ(gwcore_lease_flush(store, &info), GWCORE_LEASE_EIO);
		EXPECT_EQ(info.count, 0u);
		EXPECT_EQ(info.durable_seq, 1u);
		const std::string eio = " rc " + std::to_string(GWCORE_LEASE_EIO);
		const gwcore_lease zero{};
		gwcore_lease_completion c;
		for (uint64_t t : {2u, 3u, 4u}) {
			ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
			EXPECT_EQ(line_of(c),
			          "t" + std::to_string(t) + " u" + std::to_string(t) + eio);
			EXPECT_EQ(std::memcmp(&c.lease, &zero, sizeof(zero)), 0) << t;
		}
		EXPECT_EQ(completions(), lines{});
		EXPECT_EQ(alloc("c", 5), 5u);
		EXPECT_EQ(completions(),
		          (lines{"t5 u5 rc " + std::to_string(GWCORE_LEASE_EFAILED)}));
		EXPECT_EQ(close(), GWCORE_LEASE_EFAILED);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		open(GWCORE_LEASE_GROUP);
		// A failed write left nothing of the batch; after a failed sync the
		// batch may have reached the disk all the same, then whole.
		const std::map<std::string, std::string> before{{"a", "10.0.0.0"}},
		        batch{{"b", "10.0.0.1"}};
		auto stored = stored_leases(store);
		if (f.kind == sqlite_fault_kind::sync_eio && stored == batch)
			EXPECT_EQ(gwcore_lease_last_seq(store), 3u);
		else
			EXPECT_EQ(stored, before);
		EXPECT_EQ(pool_agrees(store, pool), "");
		ASSERT_EQ(close(), 0);
	}
}

// Requests submit cannot take are refused with GWCORE_LEASE_EINVAL: they
// take no ticket, complete nothing and change nothing.
TEST_F(LeaseEventLoop, MalformedRequestsAreRefused)
{
	open(GWCORE_LEASE_SYNC);
	gwcore_lease_store *other = nullptr;
	gwcore_lease_pool *other_pool = nullptr;
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.create = 1;
	ASSERT_EQ(gwcore_lease_open(&other, ("sqlite:" + dir.file("other.db")).c_str(), &o), 0);
	PoolConfig cfg = PoolConfig::of("10.0.0.0/31");
	gwcore_lease_pool_config pc = cfg.c();
	ASSERT_EQ(gwcore_lease_attach(other, &pc, &other_pool), 0);

	gwcore_lease_request good{};
	good.size = sizeof(good);
	good.kind = GWCORE_LEASE_REQ_ALLOC;
	good.pool = pool;
	good.owner = "a";
	good.owner_len = 1;
	good.addr = addr_of("0.0.0.0");
	struct bad {
		const char *name;
		void (*spoil)(gwcore_lease_request &, gwcore_lease_pool *other);
	};
	const bad cases[] = {
	        {"another store's pool",
	         [](gwcore_lease_request &r, gwcore_lease_pool *p) { r.pool = p; }},
	        {"no pool", [](gwcore_lease_request &r, gwcore_lease_pool *) { r.pool = nullptr; }},
	        {"kind 0", [](gwcore_lease_request &r, gwcore_lease_pool *) { r.kind = 0; }},
	        {"kind 4", [](gwcore_lease_request &r, gwcore_lease_pool *) { r.kind = 4; }},
	        {"size short of user",
	         [](gwcore_lease_request &r, gwcore_lease_pool *) {
		         r.size = offsetof(gwcore_lease_request, user);
	         }},
	        {"size 0", [](gwcore_lease_request &r, gwcore_lease_pool *) { r.size = 0; }},
	        {"no owner",
	         [](gwcore_lease_request &r, gwcore_lease_pool *) { r.owner = nullptr; }},
	        {"owner of 0 bytes",
	         [](gwcore_lease_request &r, gwcore_lease_pool *) { r.owner_len = 0; }},
	        {"owner one byte too long",
	         [](gwcore_lease_request &r, gwcore_lease_pool *) {
		         static const std::string long_owner(GWCORE_LEASE_OWNER_MAX + 1, 'o');
		         r.owner = long_owner.data();
		         r.owner_len = long_owner.size();
	         }},
	        {"a /64 as the request",
	         [](gwcore_lease_request &r, gwcore_lease_pool *) { r.addr.len = 8; }},
	};
	for (const bad &b : cases) {
		SCOPED_TRACE(b.name);
		gwcore_lease_request r = good;
		b.spoil(r, other_pool);
		uint64_t ticket = 99;
		EXPECT_EQ(gwcore_lease_submit(store, &r, &ticket), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(ticket, 99u);
		EXPECT_STREQ(gwcore_lease_errmsg(store), "bad request");
	}
	uint64_t ticket = 99;
	EXPECT_EQ(gwcore_lease_submit(store, &good, nullptr), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_submit(store, nullptr, &ticket), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_submit(nullptr, &good, &ticket), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(ticket, 99u);
	EXPECT_EQ(gwcore_lease_process(nullptr), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_next_completion(store, nullptr), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_fd(nullptr), -1);
	EXPECT_EQ(gwcore_lease_timeout_ms(nullptr), -1);
	EXPECT_EQ(completions(), lines{});
	EXPECT_EQ(gwcore_lease_last_seq(store), 0u);
	EXPECT_EQ(gwcore_lease_last_seq(other), 0u);
	EXPECT_EQ(stored_leases(other), (std::map<std::string, std::string>{}));
	// A record of the older, shorter layout that reaches user is taken.
	gwcore_lease_request r = good;
	r.size = offsetof(gwcore_lease_request, user) + sizeof(void *);
	ASSERT_EQ(gwcore_lease_submit(store, &r, &ticket), 0);
	EXPECT_EQ(ticket, 1u) << "refused requests took no ticket";
	EXPECT_EQ(completions(), (lines{"t1 u0 rc 0 a 10.0.0.0 seq 1"}));
	EXPECT_EQ(gwcore_lease_close(other), 0);
}

// Changes and batches count what was made durable through the handle:
// nothing for a pending batch, a failed one or a refusal; in synchronous
// mode one batch per change. A short record gets only what it has room for.
TEST_F(LeaseEventLoop, StatisticsCountDurableChangesOnly)
{
	open(GWCORE_LEASE_GROUP, 0, "10.0.0.0/29");
	gwcore_lease_store_stats st = stats();
	EXPECT_EQ(st.size, sizeof(st));
	EXPECT_EQ(st.changes, 0u);
	EXPECT_EQ(st.batches, 0u) << "attaching a new pool makes no change durable";
	alloc("a"), alloc("b"), alloc("a"), release("nobody");
	st = stats();
	EXPECT_EQ(st.changes, 0u) << "pending";
	EXPECT_EQ(st.batches, 0u);
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	release("a");
	ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
	st = stats();
	EXPECT_EQ(st.changes, 3u);
	EXPECT_EQ(st.batches, 2u) << "an empty flush is no batch";
	EXPECT_EQ(st.generation, 0);
	EXPECT_EQ(st.blocks, 0u);
	EXPECT_EQ(st.is_fenced, 0);

	alloc("c");
	sqlite_fault_plan plan;
	plan.fail_sync_at = 0;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	{
		LogCapture log;
		EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EIO);
	}
	st = stats();
	EXPECT_EQ(st.changes, 3u) << "a lost batch is not counted";
	EXPECT_EQ(st.batches, 2u);
	(void)close();
	ASSERT_EQ(sqlite_fault_arm({}), 0);

	open(GWCORE_LEASE_SYNC, 0, "10.0.0.0/29");
	st = stats();
	EXPECT_EQ(st.changes, 0u) << "counts are the handle's";
	EXPECT_EQ(st.batches, 0u);
	alloc("d"), release("b"), alloc("b");
	st = stats();
	EXPECT_EQ(st.changes, 3u);
	EXPECT_EQ(st.batches, 3u);
	gwcore_lease_store_stats part;
	std::memset(&part, 0xab, sizeof(part));
	part.size = offsetof(gwcore_lease_store_stats, batches);
	ASSERT_EQ(gwcore_lease_get_stats(store, &part), 0);
	EXPECT_EQ(part.size, offsetof(gwcore_lease_store_stats, batches));
	EXPECT_EQ(part.changes, 3u);
	EXPECT_EQ(part.batches, 0xababababababababu) << "beyond the caller's record";
	part.size = 0;
	EXPECT_EQ(gwcore_lease_get_stats(store, &part), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_get_stats(store, nullptr), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_get_stats(nullptr, &part), GWCORE_LEASE_EINVAL);
}

// A sqlite: store takes none of PostgreSQL's options: each one set is
// refused at open with GWCORE_LEASE_EINVAL, the message naming it, and
// nothing is created. A pool configuration with a block length is refused
// at attach and records nothing.
TEST_F(LeaseEventLoop, PostgresqlOptionsAreRefused)
{
	struct option {
		const char *name;
		void (*set)(gwcore_lease_options &);
	};
	const option cases[] = {
	        {"node", [](gwcore_lease_options &o) { o.node = "n1"; }},
	        {"ttl_ms", [](gwcore_lease_options &o) { o.ttl_ms = 10000; }},
	        {"low_water", [](gwcore_lease_options &o) { o.low_water = 1; }},
	        {"connect_timeout_s", [](gwcore_lease_options &o) { o.connect_timeout_s = 5; }},
	        {"request_timeout_ms",
	         [](gwcore_lease_options &o) { o.request_timeout_ms = 1500; }},
	};
	for (const option &c : cases) {
		SCOPED_TRACE(c.name);
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = 1;
		c.set(o);
		char sentinel = 0;
		gwcore_lease_store *s = reinterpret_cast<gwcore_lease_store *>(&sentinel);
		EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EINVAL);
		EXPECT_EQ(s, nullptr);
		EXPECT_EQ(std::string(gwcore_lease_errmsg(nullptr)),
		          std::string(c.name) +
		                  " is an option of postgresql:// stores; a sqlite: store takes "
		                  "none of them");
		EXPECT_FALSE(std::filesystem::exists(path));
	}

	open(GWCORE_LEASE_SYNC);
	in46_prefix dyn{};
	dyn.addr = addr_of("10.1.0.0");
	dyn.prefixlen = 16;
	gwcore_lease_pool_config c{};
	c.size = sizeof(c);
	c.name = "blocks";
	c.dyn = &dyn;
	c.block_len = 24;
	gwcore_lease_pool *p = pool;
	EXPECT_EQ(gwcore_lease_attach(store, &c, &p), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(p, nullptr);
	EXPECT_STREQ(gwcore_lease_errmsg(store), "block_len is an option of postgresql:// stores");
	std::vector<std::string> names;
	ASSERT_EQ(gwcore_lease_foreach_pool(
	                  store,
	                  [](const gwcore_lease_pool_stats *st, void *ctx) {
		                  static_cast<std::vector<std::string> *>(ctx)->push_back(st->pool);
		                  return 0;
	                  },
	                  &names),
	          0);
	EXPECT_EQ(names, (std::vector<std::string>{"pool0"}));
	c.block_len = 0;
	EXPECT_EQ(gwcore_lease_attach(store, &c, &p), 0) << "the same configuration without it";
	EXPECT_EQ(gwcore_lease_last_seq(store), 0u);
}

} // namespace

// Each refused request completes with its own reason, one line: the pool's
// text for its refusals, the store's detail for its own, the failure's cause
// for a lost batch.
TEST_F(LeaseEventLoop, ARefusalCompletesWithItsReason)
{
	open(GWCORE_LEASE_GROUP);
	alloc("a");
	alloc("b");
	alloc("c"); // the pool has two members
	release("nobody");
	gwcore_lease_completion c;
	ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
	EXPECT_EQ(c.result, -211);
	EXPECT_STREQ(c.text, "No more IP addresses available");
	ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
	EXPECT_EQ(c.result, GWCORE_LEASE_ENOENT);
	EXPECT_STREQ(c.text, "No such lease");
	EXPECT_EQ(gwcore_lease_next_completion(store, &c), GWCORE_LEASE_ENOENT);
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_eio;
	plan.fail_at = 0;
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	LogCapture log;
	EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EIO);
	ASSERT_EQ(gwcore_lease_next_completion(store, &c), 0);
	EXPECT_EQ(c.result, GWCORE_LEASE_EIO);
	EXPECT_EQ(std::string(c.text), std::string(gwcore_lease_errmsg(store)).substr(0, 127));
	EXPECT_NE(std::string(c.text).find("I/O"), std::string::npos) << c.text;
}
