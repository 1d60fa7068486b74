// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's tools on a postgresql:// store, through the one lease-store
// interface, against a server of the test program's own: reconcile (owner
// texts compared byte for byte, the dry run, the leases of another node, a
// paused server), check and repair (pools over overlapping
// prefixes, a lease expired on the server's clock), and the metrics text
// with the node's figures.
#include <gwcore/lease.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_lease_store.h"
#include "pg_server.h"
#include "pg_test_addr.h"
#include "run_program.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct PoolConfig {
	std::string name = "p";
	in46_prefix dyn = prefix("10.0.0.0", 24);
	unsigned block_len = 26;
	uint32_t lifetime_s = 0;

	gwcore_lease_pool_config get() const
	{
		gwcore_lease_pool_config c{};
		c.size = sizeof(c);
		c.name = name.c_str();
		c.dyn = &dyn;
		c.block_len = block_len;
		c.lifetime_s = lifetime_s;
		return c;
	}
};

int alloc(gwcore_lease_pool *p, const std::string &owner, const in46_addr &req = any4)
{
	return gwcore_lease_alloc(p, owner.data(), owner.size(), &req, 0, nullptr);
}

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

class PgTools : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_NE(test_server, nullptr);
		uri = test_server->fresh_database();
	}
	gwcore_lease_options options(const char *node, int read_only = 0) const
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.node = node;
		o.create = read_only ? 0 : 1;
		o.read_only = read_only;
		o.connect_timeout_s = 2;
		o.ttl_ms = 60000;
		return o;
	}
	Store open(const gwcore_lease_options &o) const
	{
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
		return Store(s);
	}
	gwcore_lease_pool *attach(gwcore_lease_store *s, const PoolConfig &pc = PoolConfig()) const
	{
		gwcore_lease_pool_config c = pc.get();
		gwcore_lease_pool *p = nullptr;
		EXPECT_EQ(gwcore_lease_attach(s, &c, &p), 0) << gwcore_lease_errmsg(s);
		return p;
	}
	std::vector<std::string> sql(const std::string &q) const
	{
		return test_server->sql(q, uri.substr(14, uri.find('?') - 14));
	}
	// owner|node of every lease row, by owner.
	std::vector<std::string> lease_rows() const
	{
		return sql("SELECT owner FROM gwlease_leases WHERE NOT held ORDER BY owner");
	}

	std::string uri;
};

struct Live {
	std::set<std::string> alive;
	std::vector<std::string> reported;
};

int live_fn(const void *owner, size_t len, void *ctx)
{
	return static_cast<Live *>(ctx)->alive.count(
	               std::string(static_cast<const char *>(owner), len))
	               ? 1
	               : 0;
}

int report_fn(const gwcore_lease *l, void *ctx)
{
	static_cast<Live *>(ctx)->reported.emplace_back(reinterpret_cast<const char *>(l->owner),
	                                                l->owner_len);
	return 0;
}

// Owner texts compared byte for byte, across the leases of two nodes; the
// dry run changes no row.
TEST_F(PgTools, ReconcileReleasesTheOwnersNotAliveOfEveryNode)
{
	Store a = open(options("a"));
	Store b = open(options("b"));
	ASSERT_TRUE(a && b);
	gwcore_lease_pool *pa = attach(a.get());
	gwcore_lease_pool *pb = attach(b.get());
	ASSERT_TRUE(pa && pb);
	for (const char *o : {"imsi-1", "imsi-2", "imsi-1x", "imsi-é"})
		ASSERT_EQ(alloc(pa, o), 0) << gwcore_lease_errmsg(a.get());
	for (const char *o : {"imsi-b1", "imsi-b2"})
		ASSERT_EQ(alloc(pb, o), 0) << gwcore_lease_errmsg(b.get());
	std::vector<std::string> all = {"imsi-1",  "imsi-1x", "imsi-2",
	                                "imsi-b1", "imsi-b2", "imsi-é"};
	ASSERT_EQ(lease_rows(), all);
	std::vector<std::string> before = sql("SELECT * FROM gwlease_leases ORDER BY owner");

	Live dry{{"imsi-1", "imsi-b1", "imsi-e"}, {}};
	uint64_t n = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pa, live_fn, &dry, 1, report_fn, &dry, &n), 0)
	        << gwcore_lease_errmsg(a.get());
	std::set<std::string> would(dry.reported.begin(), dry.reported.end());
	EXPECT_EQ(would, (std::set<std::string>{"imsi-1x", "imsi-2", "imsi-b2", "imsi-é"}));
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(sql("SELECT * FROM gwlease_leases ORDER BY owner"), before);

	Live live{{"imsi-1", "imsi-b1", "imsi-e"}, {}};
	EXPECT_EQ(gwcore_lease_reconcile(pa, live_fn, &live, 0, report_fn, &live, &n), 0)
	        << gwcore_lease_errmsg(a.get());
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(lease_rows(), (std::vector<std::string>{"imsi-1", "imsi-b1"}));
}

// Lets a paused server run again whatever the test's outcome.
struct Resume {
	~Resume()
	{
		test_server->proceed();
	}
};

// A server that does not answer (stopped by SIGSTOP): the walk of the
// leases is refused unavailable within its bound and nothing is released.
TEST_F(PgTools, ReconcileAgainstAPausedServerReleasesNothing)
{
	gwcore_lease_options o = options("a");
	o.request_timeout_ms = 500;
	Store a = open(o);
	ASSERT_TRUE(a);
	gwcore_lease_pool *p = attach(a.get());
	ASSERT_NE(p, nullptr);
	for (const char *owner : {"imsi-1", "imsi-2", "imsi-3"})
		ASSERT_EQ(alloc(p, owner), 0);
	Live live{{"imsi-2"}, {}};
	uint64_t n = 9;
	{
		test_server->pause();
		Resume resume;
		auto start = Clock::now();
		EXPECT_EQ(gwcore_lease_reconcile(p, live_fn, &live, 0, report_fn, &live, &n),
		          GWCORE_LEASE_EUNAVAIL);
		// The walk is a listing: its connection waits 5 s at most for the
		// server (docs/lease-store.md); a generous margin on that bound.
		EXPECT_LT(Clock::now() - start, 5s + 2s);
	}
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(live.reported, std::vector<std::string>{});
	EXPECT_EQ(lease_rows(), (std::vector<std::string>{"imsi-1", "imsi-2", "imsi-3"}));
	// The server back, the same run releases what is not alive.
	EXPECT_EQ(gwcore_lease_reconcile(p, live_fn, &live, 0, report_fn, &live, &n), 0)
	        << gwcore_lease_errmsg(a.get());
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(lease_rows(), std::vector<std::string>{"imsi-2"});
}

struct Found {
	std::vector<std::string> lines;
};

int finding_fn(const gwcore_lease_finding *f, void *ctx)
{
	static_cast<Found *>(ctx)->lines.push_back(std::to_string(f->kind) + " repaired=" +
	                                           std::to_string(f->repaired) + " " + f->text);
	return 0;
}

int confirm_yes(const gwcore_lease_finding *, void *)
{
	return 1;
}

// Two pools over overlapping prefixes hold one address for two owners, and
// one owner in both: found from a reader (no node) as from a node; repair
// drops what is confirmed.
TEST_F(PgTools, CheckFindsLeasesOfOverlappingPools)
{
	Store a = open(options("a"));
	ASSERT_TRUE(a);
	PoolConfig wide, narrow;
	wide.name = "a";
	narrow.name = "b";
	narrow.dyn = prefix("10.0.0.0", 25);
	gwcore_lease_pool *pa = attach(a.get(), wide);
	gwcore_lease_pool *pb = attach(a.get(), narrow);
	ASSERT_TRUE(pa && pb);
	ASSERT_EQ(alloc(pa, "imsi-1", v4("10.0.0.5")), 0) << gwcore_lease_errmsg(a.get());
	ASSERT_EQ(alloc(pb, "imsi-2", v4("10.0.0.5")), 0) << gwcore_lease_errmsg(a.get());
	ASSERT_EQ(alloc(pa, "imsi-3", v4("10.0.0.9")), 0);
	ASSERT_EQ(alloc(pb, "imsi-3", v4("10.0.0.10")), 0);
	std::vector<std::string> want = {
	        "4 repaired=0 pool a: lease of imsi-1 on 10.0.0.5 overlaps 10.0.0.5 of imsi-2 in "
	        "pool b",
	        "3 repaired=0 pool a: lease of imsi-3 on 10.0.0.9; the owner holds 10.0.0.10 in "
	        "pool "
	        "b too",
	        "4 repaired=0 pool b: lease of imsi-2 on 10.0.0.5 overlaps 10.0.0.5 of imsi-1 in "
	        "pool a",
	        "3 repaired=0 pool b: lease of imsi-3 on 10.0.0.10; the owner holds 10.0.0.9 in "
	        "pool "
	        "a too",
	};
	Store reader = open(options(nullptr, 1));
	ASSERT_TRUE(reader);
	Found r;
	uint64_t n = 0;
	EXPECT_EQ(gwcore_lease_check(reader.get(), nullptr, 0, nullptr, finding_fn, &r, &n), 0)
	        << gwcore_lease_errmsg(reader.get());
	EXPECT_EQ(r.lines, want);
	EXPECT_EQ(n, 4u);
	Found fixed;
	EXPECT_EQ(gwcore_lease_check(a.get(), "a", 1, confirm_yes, finding_fn, &fixed, &n), 0)
	        << gwcore_lease_errmsg(a.get());
	EXPECT_EQ(fixed.lines,
	          (std::vector<std::string>{
	                  "4 repaired=1 pool a: lease of imsi-1 on 10.0.0.5 overlaps "
	                  "10.0.0.5 of imsi-2 in pool b",
	                  "3 repaired=1 pool a: lease of imsi-3 on 10.0.0.9; the owner "
	                  "holds 10.0.0.10 in pool b too"}));
	Found after;
	EXPECT_EQ(gwcore_lease_check(reader.get(), nullptr, 0, nullptr, finding_fn, &after, &n), 0);
	EXPECT_EQ(after.lines, std::vector<std::string>{});
	EXPECT_EQ(sql("SELECT owner FROM gwlease_leases ORDER BY owner"),
	          (std::vector<std::string>{"imsi-2", "imsi-3"}));
}

// A lease past its end on the server's clock, not reclaimed (no tick), is
// found; repair reclaims it through the node.
TEST_F(PgTools, CheckFindsAndRepairsAnExpiredLease)
{
	Store a = open(options("a"));
	ASSERT_TRUE(a);
	PoolConfig c;
	c.lifetime_s = 1;
	gwcore_lease_pool *p = attach(a.get(), c);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(alloc(p, "imsi-1"), 0);
	Found f;
	uint64_t n = 0;
	ASSERT_TRUE(eventually([&] {
		f.lines.clear();
		return gwcore_lease_check(a.get(), nullptr, 0, nullptr, finding_fn, &f, &n) == 0 &&
		       n == 1;
	}));
	ASSERT_EQ(f.lines.size(), 1u);
	EXPECT_EQ(f.lines[0].rfind("7 repaired=0 pool p: lease of imsi-1 on 10.0.0.", 0), 0u)
	        << f.lines[0];
	EXPECT_NE(f.lines[0].find(" expired at "), std::string::npos) << f.lines[0];
	Found r;
	EXPECT_EQ(gwcore_lease_check(a.get(), nullptr, 1, nullptr, finding_fn, &r, &n), 0)
	        << gwcore_lease_errmsg(a.get());
	ASSERT_EQ(r.lines.size(), 1u);
	EXPECT_EQ(r.lines[0].rfind("7 repaired=1 pool p: lease of imsi-1", 0), 0u) << r.lines[0];
	EXPECT_EQ(sql("SELECT count(*) FROM gwlease_leases WHERE NOT held"),
	          std::vector<std::string>{"0"});
}

// The node's figures are in the text; promtool takes it.
TEST_F(PgTools, MetricsOfANode)
{
	Store a = open(options("a"));
	ASSERT_TRUE(a);
	gwcore_lease_pool *p = attach(a.get());
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(alloc(p, "imsi-1"), 0);
	size_t needed = 0;
	ASSERT_EQ(gwcore_lease_format_metrics(a.get(), nullptr, 0, &needed), 0)
	        << gwcore_lease_errmsg(a.get());
	std::string t(needed + 1, '\0');
	ASSERT_EQ(gwcore_lease_format_metrics(a.get(), t.data(), t.size(), nullptr), 0);
	t.resize(needed);
	for (const char *line :
	     {"\ngwcore_lease_node_blocks 1\n", "\ngwcore_lease_node_members 64\n",
	      "\ngwcore_lease_node_free 63\n", "\ngwcore_lease_node_claims_total 1\n",
	      "\ngwcore_lease_node_is_fenced 0\n", "\ngwcore_lease_changes_total 1\n",
	      "\ngwcore_lease_pool_leases{pool=\"p\",kind=\"dynamic\"} 1\n",
	      "\ngwcore_lease_pool_blocks{pool=\"p\"} 4\n",
	      "\ngwcore_lease_pool_blocks_owned{pool=\"p\"} 1\n",
	      "\ngwcore_lease_pool_nodes_live{pool=\"p\"} 1\n"})
		EXPECT_NE(t.find(line), std::string::npos) << line << t;
	char path[] = "/tmp/gwcore-pgmetrics.XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, t.data(), t.size()), static_cast<ssize_t>(t.size()));
	close(fd);
	ProgramResult r = run_program(
	        "/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", GWCORE_PROMTOOL, path});
	std::remove(path);
	EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	EXPECT_EQ(r.out + r.err, "");

	// The pools' figures unreadable (the server paused): refused
	// unavailable within the listing's bound, with an empty text.
	test_server->pause();
	Resume resume;
	char buf[64] = "unchanged";
	auto start = Clock::now();
	EXPECT_EQ(gwcore_lease_format_metrics(a.get(), buf, sizeof(buf), &needed),
	          GWCORE_LEASE_EUNAVAIL);
	EXPECT_LT(Clock::now() - start, 5s + 2s);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(needed, 0u);
}

} // namespace
