// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Leases that end on a postgresql:// store, through the one lease-store
// interface, against a server of the test program's own and in real time
// (lifetimes and hold-downs of one or two seconds, decided by the server's
// clock): renewal, expiry, reclaim by the tick and at once, hold-down across
// two nodes, exactly one reclaim per lease, a node fenced at the database
// reclaiming nothing, a paused server during a reclaim, and the pool's
// recorded definition.
#include <gwcore/lease.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lease_pg.h"
#include "pg_commit_fault.h"
#include "pg_lease_store.h"
#include "pg_schema.h"
#include "pg_server.h"
#include "pg_test_addr.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 10.0.0.0/24 in blocks of /26, static 10.9.0.0/24, with a lifetime and a
// hold-down.
struct PoolConfig {
	in46_prefix dyn = prefix("10.0.0.0", 24);
	in46_prefix stat = prefix("10.9.0.0", 24);
	unsigned block_len = 26;
	uint32_t lifetime_s = 0;
	uint32_t hold_down_s = 0;

	gwcore_lease_pool_config get() const
	{
		gwcore_lease_pool_config c{};
		c.size = sizeof(c);
		c.name = "p";
		c.dyn = &dyn;
		c.stat = &stat;
		c.block_len = block_len;
		c.lifetime_s = lifetime_s;
		c.hold_down_s = hold_down_s;
		return c;
	}
};

PoolConfig with(uint32_t lifetime_s, uint32_t hold_down_s)
{
	PoolConfig c;
	c.lifetime_s = lifetime_s;
	c.hold_down_s = hold_down_s;
	return c;
}

gwcore_lease_store_stats store_stats(gwcore_lease_store *s)
{
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	EXPECT_EQ(gwcore_lease_get_stats(s, &st), 0);
	return st;
}

int keep_pool(const gwcore_lease_pool_stats *st, void *ctx)
{
	*static_cast<gwcore_lease_pool_stats *>(ctx) = *st;
	return 0;
}

gwcore_lease_pool_stats pool_stats(gwcore_lease_store *s)
{
	gwcore_lease_pool_stats st{};
	EXPECT_EQ(gwcore_lease_foreach_pool(s, keep_pool, &st), 0) << gwcore_lease_errmsg(s);
	return st;
}

// Every recorded row by owner.
int keep_lease(const gwcore_lease *l, void *ctx)
{
	auto *m = static_cast<std::map<std::string, gwcore_lease> *>(ctx);
	(*m)[std::string(reinterpret_cast<const char *>(l->owner), l->owner_len)] = *l;
	return 0;
}

std::map<std::string, gwcore_lease> rows(gwcore_lease_store *s)
{
	std::map<std::string, gwcore_lease> m;
	EXPECT_EQ(gwcore_lease_foreach(s, "p", keep_lease, &m), 0) << gwcore_lease_errmsg(s);
	return m;
}

int alloc(gwcore_lease_pool *p, const std::string &owner, gwcore_lease *out = nullptr,
          const in46_addr &req = any4, int wantstatic = 0)
{
	gwcore_lease l{};
	return gwcore_lease_alloc(p, owner.data(), owner.size(), &req, wantstatic, out ? out : &l);
}

int renew(gwcore_lease_pool *p, const std::string &owner, gwcore_lease *out = nullptr)
{
	return gwcore_lease_renew(p, owner.data(), owner.size(), out);
}

int release(gwcore_lease_pool *p, const std::string &owner, gwcore_lease *out = nullptr)
{
	return gwcore_lease_release(p, owner.data(), owner.size(), out);
}

int find(gwcore_lease_pool *p, const std::string &owner, gwcore_lease *out = nullptr)
{
	gwcore_lease l{};
	return gwcore_lease_find_owner(p, owner.data(), owner.size(), out ? out : &l);
}

// Wait (at most bound) until done() holds; whether it did.
bool eventually(const std::function<bool()> &done, Clock::duration bound = 8s)
{
	auto end = Clock::now() + bound;
	while (!done()) {
		if (Clock::now() > end)
			return false;
		std::this_thread::sleep_for(50ms);
	}
	return true;
}

// Lets a paused server run again whatever the test's outcome.
struct Resume {
	~Resume()
	{
		test_server->proceed();
	}
};

class PgLifetime : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_NE(test_server, nullptr);
		uri = test_server->fresh_database();
	}

	gwcore_lease_options options(const char *node, uint32_t ttl_ms = 0) const
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.node = node;
		o.create = 1;
		o.connect_timeout_s = 2;
		o.ttl_ms = ttl_ms;
		return o;
	}

	Store open(const gwcore_lease_options &o) const
	{
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
		return Store(s);
	}

	gwcore_lease_pool *attach(gwcore_lease_store *s, const PoolConfig &pc) const
	{
		gwcore_lease_pool_config c = pc.get();
		gwcore_lease_pool *p = nullptr;
		EXPECT_EQ(gwcore_lease_attach(s, &c, &p), 0) << gwcore_lease_errmsg(s);
		return p;
	}

	// The database's name, from "postgresql:///NAME?...".
	std::string database() const
	{
		return uri.substr(14, uri.find('?') - 14);
	}
	std::vector<std::string> sql(const std::string &q) const
	{
		return test_server->sql(q, database());
	}

	std::string uri;
};

TEST_F(PgLifetime, ALeaseEndsAtItsLifetimeAndIsRenewedUntilThen)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(2, 0));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pool_stats(s.get()).lifetime_s, 2u);
	EXPECT_STREQ(pool_stats(s.get()).config,
	             "10.0.0.0/24 static=10.9.0.0/24 block=/26 lifetime=2");

	// The end is the server's now() of the batch plus the lifetime, as the
	// lease's taken is that now().
	gwcore_lease l{}, r{}, again{};
	ASSERT_EQ(alloc(p, "imsi-1", &l), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(l.expires_us - l.taken_us, 2000000);
	// The next tick is due by the lease's end, before the ownership's
	// renewal (a quarter of the default 10 s).
	int due = gwcore_lease_timeout_ms(s.get());
	EXPECT_GT(due, 1000);
	EXPECT_LE(due, 2100);
	EXPECT_EQ(l.held, 0);
	std::this_thread::sleep_for(300ms);
	ASSERT_EQ(renew(p, "imsi-1", &r), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_TRUE(in46a_equal(&r.addr, &l.addr));
	EXPECT_EQ(r.taken_us, l.taken_us);
	EXPECT_EQ(r.seq, l.seq);
	EXPECT_GE(r.expires_us - l.expires_us, 300000);
	// Allocating again renews as well.
	std::this_thread::sleep_for(100ms);
	ASSERT_EQ(alloc(p, "imsi-1", &again), 0);
	EXPECT_TRUE(in46a_equal(&again.addr, &l.addr));
	EXPECT_GE(again.expires_us - r.expires_us, 100000);
	// The renewal is submitted as alloc and release are.
	gwcore_lease_request q{};
	q.size = sizeof(q);
	q.kind = GWCORE_LEASE_REQ_RENEW;
	q.pool = p;
	q.owner = "imsi-1";
	q.owner_len = 6;
	uint64_t ticket = 0;
	ASSERT_EQ(gwcore_lease_submit(s.get(), &q, &ticket), 0);
	gwcore_lease_completion c{};
	ASSERT_TRUE(eventually([&] {
		gwcore_lease_process(s.get());
		return gwcore_lease_next_completion(s.get(), &c) == 0;
	}));
	EXPECT_EQ(c.ticket, ticket);
	ASSERT_EQ(c.result, 0) << c.text;
	EXPECT_GE(c.lease.expires_us, again.expires_us);
	EXPECT_EQ(store_stats(s.get()).renewed, 3u);
	EXPECT_EQ(pool_stats(s.get()).renewed, 3u);
	// An owner holding nothing renews nothing.
	EXPECT_EQ(renew(p, "nobody"), GWCORE_LEASE_ENOENT);

	// Once the end passed by the server's clock, the lease is not found,
	// nor renewed, but listed and counted expired until it is reclaimed.
	ASSERT_EQ(alloc(p, "imsi-2", &l), 0);
	ASSERT_TRUE(eventually([&] { return find(p, "imsi-2") == GWCORE_LEASE_ENOENT; }));
	gwcore_lease byaddr{};
	EXPECT_EQ(gwcore_lease_find_addr(p, &l.addr, &byaddr), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(renew(p, "imsi-2"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(rows(s.get()).count("imsi-2"), 1u);
	EXPECT_GE(pool_stats(s.get()).expired, 1u);
	// Its owner allocating again gets it back, renewed.
	ASSERT_EQ(alloc(p, "imsi-2", &again), 0);
	EXPECT_TRUE(in46a_equal(&again.addr, &l.addr));
	EXPECT_EQ(find(p, "imsi-2"), 0);
}

// A second client of the database (psql, as another node would) holding a
// transaction open with a row it wrote until it ends it.
class OpenWrite
{
      public:
	OpenWrite(const std::string &uri, const std::string &query)
	{
		std::string cmd = "/usr/bin/psql -X -q -v ON_ERROR_STOP=1 '" + uri + "' >/dev/null";
		p_ = popen(cmd.c_str(), "w");
		if (p_) {
			std::fprintf(p_, "BEGIN;\n%s;\n", query.c_str());
			std::fflush(p_);
		}
	}
	~OpenWrite()
	{
		end("ROLLBACK");
	}
	bool started() const
	{
		return p_ != nullptr;
	}
	void end(const char *how)
	{
		if (!p_)
			return;
		std::fprintf(p_, "%s;\n\\q\n", how);
		pclose(p_);
		p_ = nullptr;
	}

      private:
	FILE *p_ = nullptr;
};

int64_t wall_us()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
	               std::chrono::system_clock::now().time_since_epoch())
	        .count();
}

// An owner's earlier request, carried out by another node whose
// transaction commits only while this node's allocation for the same owner
// waits for it (the first node died before answering, and its client asked
// again here): the allocation answers with that row, and, as any allocation
// of an owner that holds a lease, renews it, so that the lease lasts the
// lifetime from this answer's batch and not from the other node's.
TEST_F(PgLifetime, AnAllocationThatMeetsItsOwnersRowWrittenMeanwhileRenewsIt)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(2, 0));
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(alloc(p, "z"), 0);
	// The other node's row of x ends in 1 s by its transaction's clock.
	auto *other = new OpenWrite(uri, "INSERT INTO gwlease_leases (pool, addr, owner, static, "
	                                 "block, node, ends) VALUES ('p', '10.0.0.20', 'x', false, "
	                                 "0, 'b', now() + interval '1 second')");
	ASSERT_TRUE(other->started());
	ASSERT_TRUE(eventually([&] {
		return sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in "
		           "transaction' AND datname = current_database()") ==
		       std::vector<std::string>{"1"};
	}));
	std::thread commit_later([other] {
		std::this_thread::sleep_for(std::chrono::milliseconds(700));
		other->end("COMMIT");
		delete other;
	});
	int64_t asked = wall_us();
	gwcore_lease l{};
	int rc = alloc(p, "x", &l);
	commit_later.join();
	ASSERT_EQ(rc, 0) << gwcore_lease_errmsg(s.get());
	char t[INET6_ADDRSTRLEN];
	EXPECT_STREQ(in46a_ntop(&l.addr, t, sizeof(t)), "10.0.0.20");
	// Its end: the allocation's batch (begun after the asking) plus 2 s,
	// as answered and as the database has it.
	EXPECT_GE(l.expires_us, asked + 2000000);
	EXPECT_EQ(sql("SELECT (extract(epoch FROM ends) * 1000000)::bigint FROM gwlease_leases "
	              "WHERE owner = 'x'"),
	          std::vector<std::string>{std::to_string(l.expires_us)});
	EXPECT_EQ(store_stats(s.get()).renewed, 1u);
	// Found still once the other node's end has passed.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(find(p, "x"), 0);
	EXPECT_EQ(rows(s.get()).size(), 2u);
}

TEST_F(PgLifetime, TheTickReclaimsExpiredLeasesAndAReleaseOfOneNotYetReclaimedWorks)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(1, 0));
	ASSERT_NE(p, nullptr);
	std::map<std::string, in46_addr> had;
	for (int i = 0; i < 10; i++) {
		gwcore_lease l{};
		ASSERT_EQ(alloc(p, "o" + std::to_string(i), &l), 0);
		had["o" + std::to_string(i)] = l.addr;
	}
	gwcore_lease st{};
	ASSERT_EQ(alloc(p, "static", &st, v4("10.9.0.7"), 1), 0);
	ASSERT_TRUE(eventually([&] { return pool_stats(s.get()).expired == 11; }));
	// A release of an expired lease not yet reclaimed gives it back.
	gwcore_lease out{};
	ASSERT_EQ(release(p, "o0", &out), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_TRUE(in46a_equal(&out.addr, &had["o0"]));
	// The store says a tick is due by the next end; the tick reclaims.
	EXPECT_EQ(gwcore_lease_timeout_ms(s.get()) <= 1000, true);
	// Each lease reclaimed is a change with its number.
	uint64_t seq = gwcore_lease_last_seq(s.get());
	gwcore_lease_flush_info info{};
	ASSERT_EQ(gwcore_lease_tick(s.get(), &info), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(info.count, 10u);
	EXPECT_EQ(info.durable_seq, seq + 10);
	EXPECT_EQ(gwcore_lease_last_seq(s.get()), seq + 10);
	EXPECT_EQ(rows(s.get()).size(), 0u);
	EXPECT_EQ(store_stats(s.get()).reclaimed, 10u);
	EXPECT_EQ(pool_stats(s.get()).reclaimed, 10u);
	EXPECT_EQ(pool_stats(s.get()).expired, 0u);
	EXPECT_EQ(pool_stats(s.get()).dynamic_leases, 0u);
	// The members are free again: named requests get them.
	for (auto &[owner, addr] : had) {
		gwcore_lease l{};
		ASSERT_EQ(alloc(p, "new-" + owner, &l, addr), 0);
		EXPECT_EQ(text(l.addr), text(addr));
	}
	gwcore_lease again{};
	ASSERT_EQ(alloc(p, "static-2", &again, v4("10.9.0.7"), 1), 0);
}

TEST_F(PgLifetime, AHeldAddressGoesBackOnlyToItsOwnerOnEitherNodeUntilItsHoldEnds)
{
	Store a = open(options("a")), b = open(options("b"));
	ASSERT_TRUE(a && b);
	gwcore_lease_pool *pa = attach(a.get(), with(0, 2));
	gwcore_lease_pool *pb = attach(b.get(), with(0, 2));
	ASSERT_TRUE(pa && pb);
	EXPECT_STREQ(pool_stats(a.get()).config,
	             "10.0.0.0/24 static=10.9.0.0/24 block=/26 hold_down=2");
	gwcore_lease l{}, out{};
	ASSERT_EQ(alloc(pa, "held", &l), 0);
	ASSERT_EQ(alloc(pa, "other", &out), 0);
	ASSERT_EQ(release(pa, "other", &out), 0);
	ASSERT_EQ(release(pa, "held", &out), 0) << gwcore_lease_errmsg(a.get());
	EXPECT_EQ(out.held, 1);
	EXPECT_TRUE(in46a_equal(&out.addr, &l.addr));
	// Recorded as held: listed with held 1, its hold's end, not found, not
	// a lease in the statistics; a release or a renewal finds nothing.
	std::map<std::string, gwcore_lease> m = rows(a.get());
	ASSERT_EQ(m.count("held"), 1u);
	EXPECT_EQ(m["held"].held, 1);
	EXPECT_GT(m["held"].expires_us, m["held"].taken_us);
	EXPECT_EQ(find(pa, "held"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_find_addr(pa, &l.addr, &out), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(release(pa, "held"), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(renew(pa, "held"), GWCORE_LEASE_ENOENT);
	gwcore_lease_pool_stats ps = pool_stats(a.get());
	EXPECT_EQ(ps.held, 2u);
	EXPECT_EQ(ps.dynamic_leases, 0u);
	// Nobody else gets it, asking for it by name on either node.
	for (gwcore_lease_pool *p : {pa, pb}) {
		gwcore_lease got{};
		std::string who = p == pa ? "x-a" : "x-b";
		ASSERT_EQ(alloc(p, who, &got, l.addr), 0);
		EXPECT_NE(text(got.addr), text(l.addr)) << who;
	}
	// Its owner does, on the other node too, as a lease again.
	gwcore_lease back{};
	ASSERT_EQ(alloc(pb, "held", &back), 0) << gwcore_lease_errmsg(b.get());
	EXPECT_EQ(text(back.addr), text(l.addr));
	EXPECT_EQ(back.held, 0);
	EXPECT_EQ(find(pa, "held"), 0);
	// The other hold ends at a tick of the node that owns its block; then
	// the address is anyone's.
	ASSERT_TRUE(eventually([&] {
		gwcore_lease_tick(a.get(), nullptr);
		return rows(a.get()).count("other") == 0;
	}));
	EXPECT_EQ(store_stats(a.get()).reclaimed, 0u);
	gwcore_lease got{};
	ASSERT_EQ(alloc(pb, "y", &got, m["other"].addr), 0);
	EXPECT_EQ(text(got.addr), text(m["other"].addr));
}

TEST_F(PgLifetime, AReclaimedLeaseIsHeldForItsOwnerAndCountedOnce)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(1, 2));
	ASSERT_NE(p, nullptr);
	gwcore_lease l{};
	ASSERT_EQ(alloc(p, "late", &l), 0);
	ASSERT_TRUE(eventually([&] { return pool_stats(s.get()).expired == 1; }));
	uint64_t n = 9;
	ASSERT_EQ(gwcore_lease_reclaim(p, &n), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(n, 1u);
	ASSERT_EQ(gwcore_lease_reclaim(p, &n), 0);
	EXPECT_EQ(n, 0u);
	std::map<std::string, gwcore_lease> m = rows(s.get());
	ASSERT_EQ(m.count("late"), 1u);
	EXPECT_EQ(m["late"].held, 1);
	EXPECT_EQ(pool_stats(s.get()).held, 1u);
	EXPECT_EQ(store_stats(s.get()).reclaimed, 1u);
	gwcore_lease back{};
	ASSERT_EQ(alloc(p, "late", &back), 0);
	EXPECT_EQ(text(back.addr), text(l.addr));
	EXPECT_EQ(back.expires_us - back.taken_us, 1000000);
}

// A lease of node a's block expires with a hold-down: both nodes tick, one
// reclaim is counted in all, the address is nobody else's while held (a
// named request on node b gets another), and its owner gets it back on b.
TEST_F(PgLifetime, AnExpiredLeaseIsReclaimedOnceAndHeldForItsOwnerAcrossNodes)
{
	Store a = open(options("a")), b = open(options("b"));
	ASSERT_TRUE(a && b);
	gwcore_lease_pool *pa = attach(a.get(), with(1, 30));
	gwcore_lease_pool *pb = attach(b.get(), with(1, 30));
	ASSERT_TRUE(pa && pb);
	gwcore_lease l{};
	ASSERT_EQ(alloc(pa, "roamer", &l), 0);
	ASSERT_TRUE(eventually([&] { return pool_stats(a.get()).expired == 1; }));
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(gwcore_lease_tick(b.get(), nullptr), 0) << gwcore_lease_errmsg(b.get());
		ASSERT_EQ(gwcore_lease_tick(a.get(), nullptr), 0) << gwcore_lease_errmsg(a.get());
	}
	EXPECT_EQ(store_stats(a.get()).reclaimed, 1u);
	EXPECT_EQ(store_stats(b.get()).reclaimed, 0u);
	EXPECT_EQ(store_stats(a.get()).held, 1u);
	EXPECT_EQ(store_stats(a.get()).expired, 0u);
	std::map<std::string, gwcore_lease> m = rows(a.get());
	ASSERT_EQ(m.count("roamer"), 1u);
	EXPECT_EQ(m["roamer"].held, 1);
	gwcore_lease other{};
	ASSERT_EQ(alloc(pb, "stranger", &other, l.addr), 0);
	EXPECT_NE(text(other.addr), text(l.addr));
	gwcore_lease back{};
	ASSERT_EQ(alloc(pb, "roamer", &back), 0) << gwcore_lease_errmsg(b.get());
	EXPECT_EQ(text(back.addr), text(l.addr));
	EXPECT_EQ(back.held, 0);
	EXPECT_EQ(back.expires_us - back.taken_us, 1000000);
	ASSERT_EQ(gwcore_lease_tick(a.get(), nullptr), 0);
	EXPECT_EQ(store_stats(a.get()).held, 0u);
	EXPECT_EQ(store_stats(a.get()).oldest_us, std::min(back.taken_us, other.taken_us));
}

// Two nodes reclaim together, each its own blocks and both the static
// range's rows, which no block holds: every expired lease is reclaimed once.
TEST_F(PgLifetime, TwoNodesReclaimingTogetherReclaimEachLeaseExactlyOnce)
{
	Store a = open(options("a")), b = open(options("b"));
	ASSERT_TRUE(a && b);
	gwcore_lease_pool *pa = attach(a.get(), with(1, 0));
	gwcore_lease_pool *pb = attach(b.get(), with(1, 0));
	ASSERT_TRUE(pa && pb);
	for (int i = 0; i < 30; i++) {
		ASSERT_EQ(alloc(pa, "a" + std::to_string(i)), 0);
		ASSERT_EQ(alloc(pb, "b" + std::to_string(i)), 0);
	}
	for (int i = 0; i < 40; i++) {
		std::string o = "s" + std::to_string(i);
		ASSERT_EQ(alloc(i % 2 ? pa : pb, o, nullptr,
		                v4(("10.9.0." + std::to_string(i + 1)).c_str()), 1),
		          0);
	}
	ASSERT_TRUE(eventually([&] { return pool_stats(a.get()).expired == 100; }));
	uint64_t na = 0, nb = 0;
	int ra = 0, rb = 0;
	std::thread t([&] { ra = gwcore_lease_reclaim(pa, &na); });
	rb = gwcore_lease_reclaim(pb, &nb);
	t.join();
	ASSERT_EQ(ra, 0);
	ASSERT_EQ(rb, 0);
	EXPECT_EQ(na + nb, 100u);
	EXPECT_GE(na, 30u);
	EXPECT_GE(nb, 30u);
	EXPECT_EQ(store_stats(a.get()).reclaimed + store_stats(b.get()).reclaimed, 100u);
	EXPECT_EQ(rows(a.get()).size(), 0u);
}

// A node whose ownership the database holds expired (another client ends it)
// while its own clock still counts it valid reclaims nothing: the slice is
// fenced by its generation.
TEST_F(PgLifetime, ANodeFencedAtTheDatabaseReclaimsNothing)
{
	Store a = open(options("a", 60000));
	ASSERT_TRUE(a);
	gwcore_lease_pool *p = attach(a.get(), with(1, 0));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(alloc(p, "o" + std::to_string(i)), 0);
	ASSERT_TRUE(eventually([&] { return pool_stats(a.get()).expired == 5; }));
	sql("UPDATE gwlease_nodes SET expires = now() - interval '1 second' WHERE node = 'a'");
	uint64_t n = 7;
	EXPECT_EQ(gwcore_lease_reclaim(p, &n), GWCORE_LEASE_EUNAVAIL);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(sql("SELECT count(*) FROM gwlease_leases"), std::vector<std::string>{"5"});
	EXPECT_EQ(store_stats(a.get()).reclaimed, 0u);
}

// A node taking over the blocks of a node whose ownership ran out reclaims
// their expired leases; the old node, fenced, reclaims none.
TEST_F(PgLifetime, TheNodeThatTakesABlockOverReclaimsItsExpiredLeases)
{
	Store a = open(options("a", 600));
	ASSERT_TRUE(a);
	gwcore_lease_pool *pa = attach(a.get(), with(1, 0));
	ASSERT_NE(pa, nullptr);
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(alloc(pa, "o" + std::to_string(i)), 0);
	// a neither ticks nor writes: its ownership and its leases run out.
	std::this_thread::sleep_for(1500ms);
	Store b = open(options("b"));
	ASSERT_TRUE(b);
	gwcore_lease_pool *pb = attach(b.get(), with(1, 0));
	ASSERT_NE(pb, nullptr);
	ASSERT_EQ(gwcore_lease_tick(b.get(), nullptr), 0) << gwcore_lease_errmsg(b.get());
	EXPECT_EQ(store_stats(b.get()).takeovers, 1u);
	EXPECT_EQ(store_stats(b.get()).reclaimed, 8u);
	gwcore_lease_tick(a.get(), nullptr);
	EXPECT_EQ(store_stats(a.get()).reclaimed, 0u);
	EXPECT_EQ(rows(b.get()).size(), 0u);
}

// The server stopped (SIGSTOP) while a pool is reclaimed: the call answers
// unavailable within its bound; after it, every lease acknowledged is there,
// every expired one reclaimed once, and no member is handed out twice.
TEST_F(PgLifetime, APausedServerDuringAReclaimIsAnsweredWithinTheBoundAndFreesNothingTwice)
{
	gwcore_lease_options o = options("a");
	o.request_timeout_ms = 500;
	Store s = open(o);
	ASSERT_TRUE(s);
	PoolConfig pc = with(1, 0);
	pc.dyn = prefix("10.0.0.0", 26);
	gwcore_lease_pool *p = attach(s.get(), pc);
	ASSERT_NE(p, nullptr);
	int members = 0;
	while (alloc(p, "e" + std::to_string(members)) == 0)
		members++;
	ASSERT_GT(members, 40);
	ASSERT_TRUE(eventually([&] { return pool_stats(s.get()).expired == uint64_t(members); }));
	// Ten owners renew theirs: acknowledged, they must stay.
	std::map<std::string, std::string> kept;
	for (int i = 0; i < 10; i++) {
		gwcore_lease l{};
		std::string who = "e" + std::to_string(i);
		ASSERT_EQ(alloc(p, who, &l), 0);
		kept[who] = text(l.addr);
	}
	uint64_t n = 0;
	{
		test_server->pause();
		Resume resume;
		auto t0 = Clock::now();
		EXPECT_EQ(gwcore_lease_reclaim(p, &n), GWCORE_LEASE_EUNAVAIL);
		EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2 * 500 + 1000 + 2000));
		EXPECT_EQ(n, 0u);
	}
	uint64_t total = 0;
	ASSERT_TRUE(eventually([&] {
		uint64_t k = 0;
		int rc = gwcore_lease_reclaim(p, &k);
		total += k;
		return rc == 0 && total == uint64_t(members - 10);
	}));
	EXPECT_EQ(store_stats(s.get()).reclaimed, uint64_t(members - 10));
	std::map<std::string, gwcore_lease> m = rows(s.get());
	ASSERT_EQ(m.size(), kept.size());
	for (auto &[who, addr] : kept)
		EXPECT_EQ(text(m[who].addr), addr) << who;
	std::set<std::string> handed;
	for (auto &[who, addr] : kept)
		handed.insert(addr);
	for (int i = 0; i < members - 10; i++) {
		gwcore_lease l{};
		ASSERT_EQ(alloc(p, "n" + std::to_string(i), &l), 0) << i;
		EXPECT_TRUE(handed.insert(text(l.addr)).second) << text(l.addr);
	}
	EXPECT_EQ(alloc(p, "one-too-many"), -211);
}

// The server stopped (SIGSTOP) inside a reclaim slice, between its deletes
// and its COMMIT, which reaches the server only once it runs again, after
// the node gave up: answered unavailable within the bound, the slice's
// outcome read from the database (the node builds its blocks again), so
// that every renewed lease stays, every expired one goes, and every member
// is handed out once.
TEST_F(PgLifetime, AServerPausedInsideAReclaimSliceFreesNothingTwiceAndLosesNothing)
{
	gwcore_lease_options o = options("a");
	o.request_timeout_ms = 500;
	Store s = open(o);
	ASSERT_TRUE(s);
	PoolConfig pc = with(1, 0);
	pc.dyn = prefix("10.0.0.0", 26);
	gwcore_lease_pool *p = attach(s.get(), pc);
	ASSERT_NE(p, nullptr);
	int members = 0;
	while (alloc(p, "e" + std::to_string(members)) == 0)
		members++;
	ASSERT_TRUE(eventually([&] { return pool_stats(s.get()).expired == uint64_t(members); }));
	std::set<std::string> kept;
	for (int i = 0; i < 10; i++) {
		gwcore_lease l{};
		ASSERT_EQ(alloc(p, "e" + std::to_string(i), &l), 0);
		kept.insert(text(l.addr));
	}
	int met = commit_faults_met();
	{
		Resume resume;
		before_commit([] { test_server->pause(); });
		fail_next_commit(CommitFault::step_first);
		uint64_t n = 9;
		auto t0 = Clock::now();
		EXPECT_EQ(gwcore_lease_reclaim(p, &n), GWCORE_LEASE_EUNAVAIL);
		EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2 * 500 + 1000 + 2000));
		EXPECT_EQ(n, 0u);
		EXPECT_EQ(commit_faults_met(), met + 1);
	}
	ASSERT_TRUE(eventually([&] {
		uint64_t k = 0;
		return gwcore_lease_reclaim(p, &k) == 0 &&
		       sql("SELECT count(*) FROM gwlease_leases") == std::vector<std::string>{"10"};
	}));
	std::map<std::string, gwcore_lease> m = rows(s.get());
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(kept.count(text(m["e" + std::to_string(i)].addr)), 1u) << i;
	EXPECT_LE(store_stats(s.get()).reclaimed, uint64_t(members - 10));
	std::set<std::string> handed = kept;
	for (int i = 0; i < members - 10; i++) {
		gwcore_lease l{};
		ASSERT_EQ(alloc(p, "n" + std::to_string(i), &l), 0) << i;
		EXPECT_TRUE(handed.insert(text(l.addr)).second) << text(l.addr);
	}
	EXPECT_EQ(alloc(p, "one-too-many"), -211);
}

TEST_F(PgLifetime, APoolIsAttachedByTheDefinitionItWasLastAttachedWith)
{
	{
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		ASSERT_NE(attach(s.get(), with(7, 3)), nullptr);
	}
	Store s = open(options("b"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = nullptr;
	EXPECT_EQ(gwcore_lease_attach_recorded(s.get(), "nope", &p), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(p, nullptr);
	ASSERT_EQ(gwcore_lease_attach_recorded(s.get(), "p", &p), 0)
	        << gwcore_lease_errmsg(s.get());
	ASSERT_NE(p, nullptr);
	gwcore_lease_pool_stats ps = pool_stats(s.get());
	EXPECT_STREQ(ps.config, "10.0.0.0/24 static=10.9.0.0/24 block=/26 lifetime=7 hold_down=3");
	EXPECT_EQ(ps.lifetime_s, 7u);
	EXPECT_EQ(ps.hold_down_s, 3u);
	gwcore_lease l{};
	ASSERT_EQ(alloc(p, "x", &l, v4("10.9.0.9"), 1), 0);
	EXPECT_EQ(l.expires_us - l.taken_us, 7000000);
	ASSERT_EQ(release(p, "x", &l), 0);
	EXPECT_EQ(l.held, 1);
	// Without a node, a pool cannot be attached, recorded or not.
	gwcore_lease_options o = options(nullptr);
	Store reader = open(o);
	ASSERT_TRUE(reader);
	EXPECT_EQ(gwcore_lease_attach_recorded(reader.get(), "p", &p), GWCORE_LEASE_EINVAL);
}

// Attaching with a lifetime bounds the leases recorded without one, or with
// a later end; attaching without one ends none of them.
TEST_F(PgLifetime, AttachBoundsTheRecordedLeasesByTheLifetime)
{
	{
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		gwcore_lease_pool *p = attach(s.get(), with(0, 0));
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(alloc(p, "forever"), 0);
		EXPECT_EQ(rows(s.get())["forever"].expires_us, 0);
	}
	int64_t bound_us = 0;
	{
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		ASSERT_NE(attach(s.get(), with(30, 0)), nullptr);
		std::vector<std::string> r = sql(
		        "SELECT (extract(epoch FROM ends - now()) > 25 AND extract(epoch FROM ends "
		        "- now()) <= 30)::text FROM gwlease_leases WHERE owner = 'forever'");
		EXPECT_EQ(r, std::vector<std::string>{"true"});
		bound_us = rows(s.get())["forever"].expires_us;
		EXPECT_GT(bound_us, 0);
	}
	{
		// A shorter lifetime bounds it again, a longer one would not.
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		ASSERT_NE(attach(s.get(), with(60, 0)), nullptr);
		EXPECT_EQ(rows(s.get())["forever"].expires_us, bound_us);
	}
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(0, 0));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(rows(s.get())["forever"].expires_us, 0);
	EXPECT_EQ(find(p, "forever"), 0);
}

// Attaching with a hold-down bounds the recorded holds by it; attaching
// without one ends them, their addresses free for anyone.
TEST_F(PgLifetime, AttachBoundsTheRecordedHoldsByTheHoldDown)
{
	gwcore_lease l{};
	{
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		gwcore_lease_pool *p = attach(s.get(), with(0, 60));
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(alloc(p, "gone", &l), 0);
		ASSERT_EQ(release(p, "gone"), 0);
	}
	{
		Store s = open(options("a"));
		ASSERT_TRUE(s);
		ASSERT_NE(attach(s.get(), with(0, 5)), nullptr);
		EXPECT_EQ(sql("SELECT held, extract(epoch FROM ends - now()) BETWEEN 3 AND 5 FROM "
		              "gwlease_leases WHERE owner = 'gone'"),
		          std::vector<std::string>{"t|t"});
	}
	Store s = open(options("b"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(0, 0));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(rows(s.get()).size(), 0u);
	gwcore_lease got{};
	ASSERT_EQ(alloc(p, "next", &got, l.addr), 0);
	EXPECT_EQ(text(got.addr), text(l.addr));
}

// A database of the schema before leases ended: read as it is (no ends, no
// holds), and brought to the current version by the first attach, its
// lease kept and bounded by the lifetime attached.
TEST_F(PgLifetime, AnOlderSchemaIsReadAsItIsAndUpgradedAtTheFirstAttach)
{
	for (int v = 0; v < 4; v++)
		sql(gwlease_schema_steps[v]);
	sql("INSERT INTO gwlease_pools VALUES ('p', '10.0.0.0/24', '10.9.0.0/24', 26, 4);"
	    "INSERT INTO gwlease_blocks (pool, idx) SELECT 'p', generate_series(0, 3);"
	    "INSERT INTO gwlease_leases (pool, addr, owner, static, block, node) VALUES "
	    "('p', '10.0.0.5', 'old', false, 1, 'gone')");
	gwcore_lease_options ro = options(nullptr);
	ro.read_only = 1;
	{
		Store r = open(ro);
		ASSERT_TRUE(r);
		std::map<std::string, gwcore_lease> m = rows(r.get());
		ASSERT_EQ(m.count("old"), 1u);
		EXPECT_EQ(m["old"].expires_us, 0);
		EXPECT_EQ(m["old"].held, 0);
		gwcore_lease_pool_stats ps = pool_stats(r.get());
		EXPECT_STREQ(ps.config, "10.0.0.0/24 static=10.9.0.0/24 block=/26");
		EXPECT_EQ(ps.dynamic_leases, 1u);
		EXPECT_EQ(ps.lifetime_s, 0u);
		EXPECT_EQ(sql("SELECT version FROM gwlease_schema"), std::vector<std::string>{"4"});
	}
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get(), with(30, 5));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sql("SELECT version FROM gwlease_schema"),
	          std::vector<std::string>{std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION)});
	EXPECT_EQ(sql("SELECT lifetime, hold_down FROM gwlease_pools"),
	          std::vector<std::string>{"30|5"});
	EXPECT_EQ(sql("SELECT held, extract(epoch FROM ends - now()) BETWEEN 20 AND 30 FROM "
	              "gwlease_leases WHERE owner = 'old'"),
	          std::vector<std::string>{"f|t"});
	gwcore_lease l{};
	ASSERT_EQ(find(p, "old", &l), 0);
	EXPECT_EQ(text(l.addr), "10.0.0.5");
	EXPECT_GT(l.expires_us, 0);
}

} // namespace
