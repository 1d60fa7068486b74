// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL lease store against a server of the test's own: refusals at
// open, the schema's versions, blocks and their claims, several nodes on one
// pool, single leases in another node's block, takeover and fencing.
#include "lease_pg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_schema.h"
#include "pg_commit_fault.h"
#include "pg_server.h"
#include "pg_test_addr.h"
#include "pg_store_config.h"

namespace
{

using Config = PgConfig;

// The refusal text of an open that must fail.
std::string refusal(const Config &c)
{
	gwcore_pgstore *s = reinterpret_cast<gwcore_pgstore *>(1);
	char err[512] = "";
	gwcore_pgstore_config cfg = c.get();
	EXPECT_EQ(gwcore_pgstore_open(&s, &cfg, err, sizeof(err)), -1);
	EXPECT_EQ(s, nullptr);
	if (s)
		gwcore_pgstore_close(s);
	return err;
}

gwcore_pgstore_op request(int kind, const char *owner, const char *addr = nullptr)
{
	gwcore_pgstore_op op{};
	op.kind = kind;
	op.owner = owner;
	if (addr)
		op.addr = v4(addr);
	return op;
}

// One request on its own batch: its result.
gwcore_pgstore_result one(gwcore_pgstore *s, int kind, const char *owner,
                          const char *addr = nullptr)
{
	gwcore_pgstore_op op = request(kind, owner, addr);
	gwcore_pgstore_result r{};
	EXPECT_GE(gwcore_pgstore_submit(s, &op, &r, 1), 0);
	return r;
}

std::string alloc(gwcore_pgstore *s, const char *owner, const char *addr = nullptr)
{
	gwcore_pgstore_result r = one(s, GWCORE_PGSTORE_ALLOC, owner, addr);
	return r.rc == 0 ? text(r.addr) : "refused " + std::to_string(r.rc);
}

gwcore_pgstore_stats stats(gwcore_pgstore *s)
{
	gwcore_pgstore_stats st{};
	st.size = sizeof(st);
	EXPECT_EQ(gwcore_pgstore_get_stats(s, &st), 0);
	return st;
}

// Nodes a and b on one pool of a fresh database: 10.0.0.0/24 in 16 blocks
// of 16, each node with a first block of its own.
struct TwoNodes {
	Config c;
	Store a, b;
};

TwoNodes two_nodes(unsigned ttl_ms = 60000)
{
	TwoNodes t;
	t.c.uri = test_server->fresh_database();
	t.c.prefix = "10.0.0.0/24";
	t.c.block = 28;
	t.c.ttl_ms = ttl_ms;
	Config d = t.c;
	d.node = "b";
	t.a = open(t.c);
	t.b = open(d);
	return t;
}

std::string table_count(const std::string &db)
{
	return test_server
	        ->sql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'gwlease%'", db)
	        .at(0);
}

std::string dbname(const std::string &uri)
{
	return uri.substr(std::string("postgresql:///").size(), uri.find('?') - 14);
}

TEST(PgStore, MalformedConfigurationsAreRefusedBeforeTheDatabaseIsTouched)
{
	struct Case {
		const char *what;
		void (*change)(Config &);
		const char *says;
	} cases[] = {
	        {"block shorter than the prefix", [](Config &c) { c.block = 20; },
	         "does not cut the prefix"},
	        {"block beyond the address", [](Config &c) { c.block = 33; },
	         "does not cut the prefix"},
	        {"too many blocks",
	         [](Config &c) {
		         c.prefix = "10.0.0.0/8";
		         c.block = 26;
	         },
	         "more than 65536 blocks"},
	        {"IPv6 block too large",
	         [](Config &c) {
		         c.prefix = "2001:db8::/32";
		         c.block = 33;
	         },
	         "at least /34"},
	        {"IPv6 prefix beyond /64",
	         [](Config &c) {
		         c.prefix = "2001:db8::/80";
		         c.block = 80;
	         },
	         "longer than /64"},
	        {"bad prefix", [](Config &c) { c.prefix = "10.0.0/x"; }, "bad prefix"},
	        {"limit too short", [](Config &c) { c.ttl_ms = 100; }, "below 300 ms"},
	        {"empty node name", [](Config &c) { c.node = ""; }, "printable characters"},
	        {"node name with a blank", [](Config &c) { c.node = "a b"; },
	         "printable characters"},
	        {"static range of the other family", [](Config &c) { c.stat = "2001:db8::/64"; },
	         "bad static range"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Config c;
		c.uri = test_server->fresh_database();
		k.change(c);
		EXPECT_NE(refusal(c).find(k.says), std::string::npos) << refusal(c);
		EXPECT_EQ(table_count(dbname(c.uri)), "0");
	}
}

TEST(PgStore, AnUnreachableServerIsAnErrorAfterABoundedWait)
{
	Config c;
	c.uri = "postgresql:///gw?host=/nonexistent-gwlease-socket&user=gw";
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_NE(refusal(c).find("cannot reach the database server"), std::string::npos);
	// The wait is the configured 2 s; the ctest timeout bounds a hang.
	EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

TEST(PgStore, SchemaOfAnotherVersionOrProgram)
{
	Config c;
	c.uri = test_server->fresh_database();
	std::string db = dbname(c.uri);
	{
		Store s = open(c);
		ASSERT_TRUE(s);
		EXPECT_EQ(test_server->sql("SELECT program, version FROM gwlease_schema", db).at(0),
		          "gwcore-lease|" + std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION));
		EXPECT_EQ(alloc(s.get(), "keep"), "10.0.0.0");
	}
	test_server->sql("UPDATE gwlease_schema SET version = 99", db);
	EXPECT_NE(refusal(c).find("version 99, newer than this program's " +
	                          std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION)),
	          std::string::npos);
	test_server->sql("UPDATE gwlease_schema SET version = 1, program = 'other'", db);
	EXPECT_NE(refusal(c).find("schema of another program"), std::string::npos);
	test_server->sql("DROP TABLE gwlease_schema", db);
	EXPECT_NE(refusal(c).find("without a schema version"), std::string::npos);
	// Nothing of the refused opens changed the lease.
	EXPECT_EQ(test_server->sql("SELECT owner, addr FROM gwlease_leases", db).at(0),
	          "keep|10.0.0.0");
}

TEST(PgStore, AnOlderSchemaIsUpgradedWithItsLeases)
{
	Config c;
	c.uri = test_server->fresh_database();
	std::string db = dbname(c.uri);
	// A database as version 1 made it, with one pool, block and lease.
	test_server->sql(gwlease_schema_steps[0], db);
	test_server->sql(
	        "INSERT INTO gwlease_pools VALUES ('p', '10.0.0.0/22', '', 26, 16);"
	        "INSERT INTO gwlease_blocks (pool, idx) SELECT 'p', generate_series(0, 15);"
	        "INSERT INTO gwlease_leases (pool, addr, owner, static, block) VALUES "
	        "('p', '10.0.0.5', 'old', false, 0)",
	        db);
	Store s = open(c);
	ASSERT_TRUE(s);
	EXPECT_EQ(test_server->sql("SELECT version FROM gwlease_schema", db).at(0),
	          std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION));
	EXPECT_EQ(alloc(s.get(), "old"), "10.0.0.5");
	// The old lease's member is in use in the block: never handed out again.
	std::set<std::string> got;
	for (int i = 0; i < 63; i++)
		got.insert(alloc(s.get(), ("n" + std::to_string(i)).c_str()));
	EXPECT_EQ(got.count("10.0.0.5"), 0u);
	EXPECT_EQ(got.size(), 63u);
}

// Whether a database holds a store this code can use, as open would see it,
// without a node: created only when asked to, upgraded unless read-only.
TEST(PgStore, AProbeCreatesUpgradesOrRefusesTheSchemaAsAskedTo)
{
	auto probe = [](const std::string &uri, int create, int read_only) {
		char err[512] = "";
		int rc = gwcore_pgstore_probe(uri.c_str(), 2, 0, create, read_only, err,
		                              sizeof(err));
		return std::to_string(rc) + " " + err;
	};
	std::string uri = test_server->fresh_database();
	std::string db = dbname(uri);
	EXPECT_EQ(probe(uri, 0, 0), "-1 no lease store in this database (create it explicitly)");
	EXPECT_EQ(probe(uri, 0, 1), "-1 no lease store in this database (create it explicitly)");
	EXPECT_EQ(probe(uri, 1, 1), "0 ");
	EXPECT_EQ(table_count(db), "0");
	EXPECT_EQ(probe(uri, 1, 0), "0 ");
	EXPECT_EQ(test_server->sql("SELECT program, version FROM gwlease_schema", db).at(0),
	          "gwcore-lease|" + std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION));
	EXPECT_EQ(probe(uri, 0, 0), "0 ");
	EXPECT_EQ(probe(uri, 0, 1), "0 ");
	test_server->sql("UPDATE gwlease_schema SET version = 99", db);
	EXPECT_EQ(probe(uri, 0, 1), "-1 the database's schema is of version 99, newer than this "
	                            "program's " +
	                                    std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION));
	test_server->sql("UPDATE gwlease_schema SET version = 1, program = 'other'", db);
	EXPECT_EQ(probe(uri, 1, 0), "-1 the database holds a schema of another program");

	// An older version: left as it is when read-only, else upgraded.
	std::string old = test_server->fresh_database();
	test_server->sql(gwlease_schema_steps[0], dbname(old));
	EXPECT_EQ(probe(old, 0, 1), "0 ");
	EXPECT_EQ(test_server->sql("SELECT version FROM gwlease_schema", dbname(old)).at(0), "1");
	EXPECT_EQ(probe(old, 0, 0), "0 ");
	EXPECT_EQ(test_server->sql("SELECT version FROM gwlease_schema", dbname(old)).at(0),
	          std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION));

	EXPECT_EQ(probe("postgresql:///gw?host=/nonexistent-gwlease-socket&user=gw", 1, 0)
	                  .rfind("-1 cannot reach the database server: ", 0),
	          0u);
	char err[128] = "";
	EXPECT_EQ(gwcore_pgstore_probe(uri.c_str(), 2, 99, 1, 0, err, sizeof(err)), -1);
	EXPECT_STREQ(err, "request bound of 99 ms outside 100..600000");
}

TEST(PgStore, SecondNodeOfTheSameNameOrAnotherPoolConfigurationIsRefused)
{
	Config c;
	c.uri = test_server->fresh_database();
	Store a = open(c);
	ASSERT_TRUE(a);
	EXPECT_NE(refusal(c).find("node a of pool p is running elsewhere"), std::string::npos);
	Config other = c;
	other.node = "b";
	other.block = 28;
	EXPECT_NE(refusal(other).find("is stored as 10.0.0.0/22 static '' in blocks /26"),
	          std::string::npos);
	a.reset();
	// Closed: the name is free again.
	EXPECT_TRUE(open(c));
}

TEST(PgStore, BlocksAreClaimedBeforeTheNodeRunsOutAndThePoolEndsWithARefusal)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/28";
	c.block = 30; // 4 blocks of 4
	c.low_water = 2;
	Store a = open(c);
	ASSERT_TRUE(a);
	EXPECT_EQ(stats(a.get()).blocks, 1u);
	alloc(a.get(), "o1");
	alloc(a.get(), "o2");
	// Two free of four: the low-water mark asks for a second block first.
	EXPECT_EQ(alloc(a.get(), "o3"), "10.0.0.2");
	EXPECT_EQ(stats(a.get()).blocks, 2u);
	std::set<std::string> got;
	for (int i = 4; i <= 16; i++)
		got.insert(alloc(a.get(), ("o" + std::to_string(i)).c_str()));
	EXPECT_EQ(got.size(), 13u);
	EXPECT_EQ(alloc(a.get(), "o17"), "refused -211");
	EXPECT_EQ(stats(a.get()).blocks, 4u);
	EXPECT_EQ(stats(a.get()).free, 0u);
}

TEST(PgStore, OneBatchIsOneTransactionWithItsAnswersInOrder)
{
	Config c;
	c.uri = test_server->fresh_database();
	Store a = open(c);
	ASSERT_TRUE(a);
	gwcore_pgstore_op ops[6]{};
	const char *owners[] = {"x", "y", "x", "x", "z", "y"};
	int kinds[] = {GWCORE_PGSTORE_ALLOC,   GWCORE_PGSTORE_ALLOC,   GWCORE_PGSTORE_ALLOC,
	               GWCORE_PGSTORE_RELEASE, GWCORE_PGSTORE_RELEASE, GWCORE_PGSTORE_FIND};
	for (int i = 0; i < 6; i++) {
		ops[i].kind = kinds[i];
		ops[i].owner = owners[i];
	}
	ops[5].addr = v4("10.0.0.1");
	gwcore_pgstore_result r[6]{};
	uint64_t before = stats(a.get()).batches;
	EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops, r, 6), 5);
	EXPECT_EQ(stats(a.get()).batches, before + 1);
	EXPECT_EQ(text(r[0].addr), "10.0.0.0");
	EXPECT_EQ(text(r[1].addr), "10.0.0.1");
	EXPECT_EQ(text(r[2].addr), "10.0.0.0"); // x again: the same
	EXPECT_EQ(r[3].rc, 0);                  // x released
	EXPECT_EQ(r[4].rc, -1);                 // z holds nothing
	EXPECT_STREQ(r[4].text, "Owner holds no address");
	EXPECT_EQ(r[5].rc, 0);
	EXPECT_STREQ(r[5].owner, "y");
	EXPECT_EQ(test_server->sql("SELECT owner, addr FROM gwlease_leases", dbname(c.uri)),
	          std::vector<std::string>{"y|10.0.0.1"});
	// A malformed request: nothing done.
	ops[0].owner = "";
	EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops, r, 6), -1);
	std::string long_owner(GWCORE_PGSTORE_OWNER_MAX + 1, 'o');
	ops[0].owner = long_owner.c_str();
	EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops, r, 6), -1);
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM gwlease_leases", dbname(c.uri)).at(0),
	          "1");
}

// A connection that breaks while a batch commits leaves its outcome unknown
// to the node: the batch is answered as the database ended it, never as a
// retry on top of its own writes (which would refuse its releases).
TEST(PgStore, ABatchWhoseCommitLosesItsConnectionIsAnsweredAsTheDatabaseEndedIt)
{
	struct Case {
		const char *name;
		CommitFault fault;
		// Connections made again: to read the outcome, then (rolled
		// back) once more for the batch's second try.
		uint64_t reconnects;
	} cases[] = {
	        {"committed, answer lost", CommitFault::answer_lost, 1},
	        {"rolled back, COMMIT never sent", CommitFault::not_sent, 2},
	        {"left open on the server", CommitFault::abandoned, 2},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Config c;
		c.uri = test_server->fresh_database();
		Store a = open(c);
		ASSERT_TRUE(a);
		ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
		gwcore_pgstore_op ops[] = {request(GWCORE_PGSTORE_RELEASE, "x"),
		                           request(GWCORE_PGSTORE_ALLOC, "y")};
		gwcore_pgstore_result r[2]{};
		uint64_t batches = stats(a.get()).batches;
		uint64_t reconnects = stats(a.get()).reconnects;
		int met = commit_faults_met();
		fail_next_commit(k.fault);
		EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops, r, 2), 2);
		EXPECT_EQ(commit_faults_met(), met + 1) << "the fault met no COMMIT";
		EXPECT_EQ(stats(a.get()).reconnects, reconnects + k.reconnects);
		EXPECT_EQ(r[0].rc, 0) << r[0].text;
		EXPECT_EQ(text(r[0].addr), "10.0.0.0");
		EXPECT_EQ(r[1].rc, 0) << r[1].text;
		std::string y = text(r[1].addr);
		EXPECT_EQ(stats(a.get()).batches, batches + 1);
		EXPECT_EQ(test_server->sql("SELECT owner, addr FROM gwlease_leases", dbname(c.uri)),
		          std::vector<std::string>{"y|" + y});
		EXPECT_EQ(test_server
		                  ->sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
		                                dbname(c.uri) + "' AND state LIKE 'idle in%'",
		                        dbname(c.uri))
		                  .at(0),
		          "0");
		// The node's own view follows: y keeps its address, the next owner
		// gets another, from the block the node held (rebuilt, not given
		// up for a new one).
		EXPECT_EQ(alloc(a.get(), "y"), y);
		EXPECT_NE(alloc(a.get(), "z"), y);
		EXPECT_EQ(test_server
		                  ->sql("SELECT count(*) FROM gwlease_blocks WHERE owner = 'a'",
		                        dbname(c.uri))
		                  .at(0),
		          "1");
	}
}

// A request for what an owner holds reads as FIND does, in the batch's
// order; every answer carries its row's kind, the node that wrote it and
// when it was taken.
TEST(PgStore, FindOwnerAndEveryAnswerCarryTheRowsKindNodeAndTime)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/24";
	c.block = 28;
	c.stat = "10.9.0.0/24";
	Store a = open(c);
	ASSERT_TRUE(a);
	ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
	gwcore_pgstore_op st = request(GWCORE_PGSTORE_ALLOC, "s", "10.9.0.7");
	st.wantstatic = 1;
	gwcore_pgstore_result sr{};
	ASSERT_EQ(gwcore_pgstore_submit(a.get(), &st, &sr, 1), 1);
	ASSERT_EQ(sr.rc, 0) << sr.text;
	auto taken = [&c](const char *owner) {
		return test_server
		        ->sql(std::string("SELECT (extract(epoch FROM taken) * 1000000)::bigint "
		                          "FROM gwlease_leases WHERE owner = '") +
		                      owner + "'",
		              dbname(c.uri))
		        .at(0);
	};
	std::string x_taken = taken("x"), s_taken = taken("s");
	EXPECT_EQ(std::to_string(sr.taken_us), s_taken);
	EXPECT_EQ(sr.is_static, 1);
	EXPECT_STREQ(sr.node, "a");

	Store b = open(c.with("b", 0));
	ASSERT_TRUE(b);
	gwcore_pgstore_op ops[] = {
	        request(GWCORE_PGSTORE_FIND_OWNER, "x"),
	        request(GWCORE_PGSTORE_FIND_OWNER, "nobody"),
	        request(GWCORE_PGSTORE_FIND, nullptr, "10.9.0.7"),
	        request(GWCORE_PGSTORE_ALLOC, "y"),
	        request(GWCORE_PGSTORE_FIND_OWNER, "y"),
	        request(GWCORE_PGSTORE_RELEASE, "x"),
	        request(GWCORE_PGSTORE_FIND_OWNER, "x"),
	};
	gwcore_pgstore_result r[std::size(ops)]{};
	ASSERT_EQ(gwcore_pgstore_submit(b.get(), ops, r, std::size(ops)), 7);
	std::string y_taken = taken("y");
	auto line = [](const gwcore_pgstore_result &k) {
		return std::to_string(k.rc) + " " + (k.rc == 0 ? text(k.addr) : "-") + " " +
		       std::to_string(k.addr.len) + " " + k.owner + " " +
		       std::to_string(k.is_static) + " " + k.node + " " +
		       std::to_string(k.taken_us);
	};
	std::vector<std::string> got;
	for (const gwcore_pgstore_result &k : r)
		got.push_back(line(k));
	EXPECT_EQ(got, (std::vector<std::string>{
	                       "0 10.0.0.0 4 x 0 a " + x_taken,
	                       "1 - 0  0  0",
	                       "0 10.9.0.7 4 s 1 a " + s_taken,
	                       "0 10.0.0.16 4  0 b " + y_taken,
	                       "0 10.0.0.16 4 y 0 b " + y_taken,
	                       "0 10.0.0.0 4  0 a " + x_taken,
	                       "1 - 0  0  0",
	               }));
	// It wrote only the batch's own changes.
	EXPECT_EQ(test_server->sql("SELECT owner, addr, node FROM gwlease_leases ORDER BY owner",
	                           dbname(c.uri)),
	          (std::vector<std::string>{"s|10.9.0.7|a", "y|10.0.0.16|b"}));
	// A FIND_OWNER without an owner is malformed: nothing done.
	gwcore_pgstore_op bad = request(GWCORE_PGSTORE_FIND_OWNER, "");
	EXPECT_EQ(gwcore_pgstore_submit(b.get(), &bad, r, 1), -1);
}

// A member the node's pool takes for free may be one another node took as a
// single lease the pool has not seen yet, held by an owner this very batch
// read: it stays marked used and the request gets another member.
TEST(PgStore, AMemberHeldBySomeoneTheBatchReadIsNotHandedOut)
{
	auto [c, a, b] = two_nodes();
	ASSERT_TRUE(a && b);
	ASSERT_EQ(alloc(a.get(), "o1"), "10.0.0.0");
	ASSERT_EQ(alloc(b.get(), "s1", "10.0.0.1"), "10.0.0.1"); // in a's block
	gwcore_pgstore_op ops[] = {request(GWCORE_PGSTORE_ALLOC, "s1"),
	                           request(GWCORE_PGSTORE_ALLOC, "n1")};
	gwcore_pgstore_result r[2]{};
	EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops, r, 2), 2);
	EXPECT_EQ(r[0].rc, 0);
	EXPECT_EQ(text(r[0].addr), "10.0.0.1");
	EXPECT_EQ(r[1].rc, 0) << r[1].text;
	EXPECT_EQ(text(r[1].addr), "10.0.0.2");
	EXPECT_NE(alloc(a.get(), "n2"), "10.0.0.1");
}

TEST(PgStore, NodesShareOwnersAndSingleLeasesInEachOthersBlocks)
{
	auto [c, a, b] = two_nodes();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(alloc(a.get(), "o1"), "10.0.0.0");
	EXPECT_EQ(alloc(b.get(), "o2"), "10.0.0.16"); // b's own block
	// An owner asking another node gets the address it holds.
	EXPECT_EQ(alloc(b.get(), "o1"), "10.0.0.0");
	// b takes an address of a's block as a single lease.
	EXPECT_EQ(alloc(b.get(), "s1", "10.0.0.5"), "10.0.0.5");
	// Asked on a, the address taken elsewhere is a wish a cannot grant:
	// another member, as the pool does.
	std::string other = alloc(a.get(), "s2", "10.0.0.5");
	EXPECT_NE(other, "10.0.0.5");
	EXPECT_EQ(other.rfind("10.0.0.", 0), 0u) << other;
	// a never hands it out, even before it looked at its block again.
	std::set<std::string> got;
	for (int i = 0; i < 13; i++)
		got.insert(alloc(a.get(), ("f" + std::to_string(i)).c_str()));
	EXPECT_EQ(got.count("10.0.0.5"), 0u);
	EXPECT_EQ(got.count("10.0.0.0"), 0u);
	// Released on b, given back to a's block once a follows the change.
	EXPECT_EQ(one(b.get(), GWCORE_PGSTORE_RELEASE, "o1").rc, 0);
	gwcore_pgstore_tick(a.get());
	uint64_t free_before = stats(a.get()).free;
	EXPECT_EQ(one(b.get(), GWCORE_PGSTORE_RELEASE, "s1").rc, 0);
	gwcore_pgstore_tick(a.get());
	EXPECT_EQ(stats(a.get()).free, free_before + 1);
	EXPECT_EQ(one(a.get(), GWCORE_PGSTORE_FIND, nullptr, "10.0.0.5").rc, 1);
}

TEST(PgStore, ANodeThatStopsRenewingIsFencedAndItsBlocksTakenOverWithTheirLeases)
{
	auto [c, a, b] = two_nodes(600);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(alloc(a.get(), "held"), "10.0.0.0");
	int64_t gen_a = stats(a.get()).generation;
	// a stops renewing (as if paused); b keeps ticking.
	for (int i = 0; i < 10; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		gwcore_pgstore_tick(b.get());
	}
	EXPECT_EQ(stats(b.get()).takeovers, 1u);
	EXPECT_EQ(stats(a.get()).is_fenced, 1);
	// The owner keeps its address, on b now; b does not hand it out.
	EXPECT_EQ(alloc(b.get(), "held"), "10.0.0.0");
	for (int i = 0; i < 15; i++)
		EXPECT_NE(alloc(b.get(), ("n" + std::to_string(i)).c_str()), "10.0.0.0");
	EXPECT_EQ(test_server->sql("SELECT owner FROM gwlease_blocks WHERE idx = 0", dbname(c.uri))
	                  .at(0),
	          "b");
	// a comes back: it says it was fenced, and works with a new generation.
	EXPECT_EQ(alloc(a.get(), "late"), "10.0.0.32");
	gwcore_pgstore_stats st = stats(a.get());
	EXPECT_EQ(st.fenced, 1u);
	EXPECT_GT(st.generation, gen_a);
	EXPECT_EQ(st.is_fenced, 0);
	EXPECT_EQ(alloc(a.get(), "held"), "10.0.0.0");
}

TEST(PgStore, IPv6PoolsHandOutSlash64sFromBlocksOfThem)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "2001:db8::/48";
	c.block = 56; // 256 blocks of 256 /64s
	Store a = open(c);
	ASSERT_TRUE(a);
	EXPECT_EQ(stats(a.get()).members, 256u);
	auto alloc6 = [&](const char *owner, const char *addr) {
		gwcore_pgstore_op op{};
		op.kind = GWCORE_PGSTORE_ALLOC;
		op.owner = owner;
		if (addr) {
			op.addr.len = 16;
			inet_pton(AF_INET6, addr, &op.addr.v6);
		}
		gwcore_pgstore_result r{};
		EXPECT_EQ(gwcore_pgstore_submit(a.get(), &op, &r, 1), r.rc == 0 ? 1 : 0);
		if (r.rc != 0)
			return "refused " + std::to_string(r.rc);
		EXPECT_EQ(r.addr.len, 8);
		char buf[64];
		return std::string(inet_ntop(AF_INET6, &r.addr.v6, buf, sizeof(buf)));
	};
	EXPECT_EQ(alloc6("u1", nullptr), "2001:db8::");
	EXPECT_EQ(alloc6("u2", nullptr), "2001:db8:0:1::");
	EXPECT_EQ(alloc6("u1", nullptr), "2001:db8::");
	// A full address names its /64; in another block, a single lease.
	EXPECT_EQ(alloc6("u3", "2001:db8:0:5::1"), "2001:db8:0:5::");
	EXPECT_EQ(alloc6("u4", "2001:db8:0:7700::9"), "2001:db8:0:7700::");
	EXPECT_EQ(alloc(a.get(), "u5", "10.0.0.1"), "refused -220");
	EXPECT_EQ(test_server
	                  ->sql("SELECT addr, block FROM gwlease_leases WHERE owner = 'u4'",
	                        dbname(c.uri))
	                  .at(0),
	          "2001:db8:0:7700::|119");
}

// The listing of leases gives each owner's exact bytes, whatever they are
// (a space, a newline, a backslash, bytes beyond ASCII, a leading 0x), with
// its row's pool, address, kind, node and time, in address order.
TEST(PgStore, TheLeasesListingGivesEveryOwnersExactBytes)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/24";
	c.block = 28;
	Store a = open(c);
	ASSERT_TRUE(a);
	const char *owners[] = {"plain", "a b", "x\ny", "0x41", "back\\slash", "\xc3\xa9"};
	for (const char *o : owners)
		ASSERT_NE(alloc(a.get(), o).rfind("10.0.0.", 0), std::string::npos) << o;
	std::vector<std::string> taken = test_server->sql(
	        "SELECT (extract(epoch FROM taken) * 1000000)::bigint FROM gwlease_leases "
	        "ORDER BY addr",
	        dbname(c.uri));
	struct Seen {
		std::vector<std::string> lines;
	} seen;
	auto each = [](const gwcore_pgstore_lease_row *l, void *ctx) {
		char buf[64];
		static_cast<Seen *>(ctx)->lines.push_back(
		        std::string(l->pool) + "|" +
		        gwcore_pgstore_addr_text(&l->addr, buf, sizeof(buf)) + "|" +
		        std::to_string(l->addr.len) + "|" +
		        std::string(reinterpret_cast<const char *>(l->owner), l->owner_len) + "|" +
		        std::to_string(l->is_static) + "|" + l->node + "|" +
		        std::to_string(l->taken_us));
		return 0;
	};
	char err[256] = "";
	ASSERT_EQ(gwcore_pgstore_each_lease(c.uri.c_str(), "p", 0, each, &seen, err, sizeof(err)),
	          0)
	        << err;
	ASSERT_EQ(taken.size(), 6u);
	std::vector<std::string> want;
	for (size_t i = 0; i < 6; i++)
		want.push_back("p|10.0.0." + std::to_string(i) + "|4|" + owners[i] + "|0|a|" +
		               taken[i]);
	EXPECT_EQ(seen.lines, want);
}

// The block and pool listings as records: each block's addresses, owner,
// leases and state as the database holds them; each pool's configuration,
// counts and the times of its oldest and newest lease. A function that
// answers non-zero ends a listing with its answer.
TEST(PgStore, TheBlockAndPoolListingsGiveTheirRecords)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/24";
	c.block = 28;
	c.stat = "10.9.0.0/24";
	Config q;
	q.uri = c.uri;
	q.pool = "q";
	q.prefix = "2001:db8::/48";
	q.block = 56;
	q.stat = "2001:db8:ffff::/64";
	Store a = open(c), b = open(c.with("b", 0)), v6 = open(q);
	ASSERT_TRUE(a && b && v6);
	ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
	gwcore_pgstore_op st = request(GWCORE_PGSTORE_ALLOC, "s", "10.9.0.7");
	st.wantstatic = 1;
	gwcore_pgstore_result r{};
	ASSERT_EQ(gwcore_pgstore_submit(a.get(), &st, &r, 1), 1);
	gwcore_pgstore_op any6 = request(GWCORE_PGSTORE_ALLOC, "six");
	ASSERT_EQ(gwcore_pgstore_submit(v6.get(), &any6, &r, 1), 1);
	ASSERT_EQ(r.rc, 0) << r.text;
	gwcore_pgstore_op st6 = request(GWCORE_PGSTORE_ALLOC, "st6");
	st6.wantstatic = 1;
	st6.addr.len = 16;
	inet_pton(AF_INET6, "2001:db8:ffff::7", &st6.addr.v6);
	ASSERT_EQ(gwcore_pgstore_submit(v6.get(), &st6, &r, 1), 1);
	ASSERT_EQ(r.rc, 0) << r.text;
	std::string db = dbname(c.uri);
	auto taken = [&db](const char *owner) {
		return test_server
		        ->sql(std::string("SELECT (extract(epoch FROM taken) * 1000000)::bigint "
		                          "FROM gwlease_leases WHERE owner = '") +
		                      owner + "'",
		              db)
		        .at(0);
	};
	// The lease rows of an IPv6 pool: a /64 (len 8), a static address (16).
	struct Leases {
		std::vector<std::string> lines;
	} six;
	auto each_lease = [](const gwcore_pgstore_lease_row *l, void *ctx) {
		char buf[64];
		static_cast<Leases *>(ctx)->lines.push_back(
		        std::string(l->pool) + "|" +
		        gwcore_pgstore_addr_text(&l->addr, buf, sizeof(buf)) + "|" +
		        std::to_string(l->addr.len) + "|" +
		        std::string(reinterpret_cast<const char *>(l->owner), l->owner_len) + "|" +
		        std::to_string(l->is_static) + "|" + l->node + "|" +
		        std::to_string(l->taken_us));
		return 0;
	};
	char err6[256] = "";
	ASSERT_EQ(gwcore_pgstore_each_lease(c.uri.c_str(), "q", 0, each_lease, &six, err6,
	                                    sizeof(err6)),
	          0)
	        << err6;
	EXPECT_EQ(six.lines, (std::vector<std::string>{
	                             "q|2001:db8::|8|six|0|a|" + taken("six"),
	                             "q|2001:db8:ffff::7|16|st6|1|a|" + taken("st6"),
	                     }));
	std::vector<std::string> times = test_server->sql(
	        "SELECT (extract(epoch FROM min(taken)) * 1000000)::bigint, (extract(epoch FROM "
	        "max(taken)) * 1000000)::bigint FROM gwlease_leases WHERE pool = 'p'",
	        db);
	test_server->sql("UPDATE gwlease_nodes SET expires = now() - interval '1 s' WHERE node = "
	                 "'b'",
	                 db);

	struct Seen {
		std::vector<std::string> lines;
		int stop_at = 0;
	};
	auto each_block = [](const gwcore_pgstore_block_row *k, void *ctx) {
		Seen *seen = static_cast<Seen *>(ctx);
		char buf[64];
		seen->lines.push_back(std::string(k->pool) + "|" +
		                      gwcore_pgstore_addr_text(&k->prefix.addr, buf, sizeof(buf)) +
		                      "/" + std::to_string(k->prefix.prefixlen) + "|" +
		                      std::to_string(k->prefix.addr.len) + "|" +
		                      std::to_string(k->idx) + "|" + k->node + "|" +
		                      std::to_string(k->leases) + "|" + std::to_string(k->state));
		return seen->lines.size() == size_t(seen->stop_at) ? 7 : 0;
	};
	auto each_pool = [](const gwcore_pgstore_pool_row *k, void *ctx) {
		static_cast<Seen *>(ctx)->lines.push_back(
		        std::string(k->pool) + "|" + std::to_string(k->family) + "|" + k->prefix +
		        "|" + k->static_prefix + "|" + std::to_string(k->block_len) + "|" +
		        std::to_string(k->blocks) + "|" + std::to_string(k->blocks_owned) + "|" +
		        std::to_string(k->dynamic_leases) + "|" + std::to_string(k->static_leases) +
		        "|" + std::to_string(k->oldest_taken_us) + "|" +
		        std::to_string(k->newest_taken_us) + "|" + std::to_string(k->nodes_live));
		return 0;
	};
	char err[256] = "";
	Seen blocks;
	ASSERT_EQ(gwcore_pgstore_each_block(c.uri.c_str(), nullptr, 0, each_block, &blocks, err,
	                                    sizeof(err)),
	          0)
	        << err;
	EXPECT_EQ(blocks.lines, (std::vector<std::string>{
	                                "p|10.0.0.0/28|4|0|a|1|0",
	                                "p|10.0.0.16/28|4|1|b|0|1",
	                                "q|2001:db8::/56|16|0|a|1|0",
	                        }));
	Seen pools;
	ASSERT_EQ(gwcore_pgstore_each_pool(c.uri.c_str(), nullptr, 0, each_pool, &pools, err,
	                                   sizeof(err)),
	          0)
	        << err;
	ASSERT_EQ(times.size(), 1u);
	std::string oldest = times[0].substr(0, times[0].find('|'));
	std::string newest = times[0].substr(times[0].find('|') + 1);
	EXPECT_LT(oldest, newest);
	EXPECT_EQ(pools.lines,
	          (std::vector<std::string>{
	                  "p|4|10.0.0.0/24|10.9.0.0/24|28|16|2|1|1|" + oldest + "|" + newest + "|1",
	                  "q|6|2001:db8::/48|2001:db8:ffff::/64|56|256|1|1|1|" + taken("six") +
	                          "|" + taken("st6") + "|1",
	          }));

	// The blocks of a closed node stay listed while they hold leases, free.
	a.reset();
	Seen after;
	ASSERT_EQ(gwcore_pgstore_each_block(c.uri.c_str(), "p", 0, each_block, &after, err,
	                                    sizeof(err)),
	          0)
	        << err;
	EXPECT_EQ(after.lines,
	          (std::vector<std::string>{"p|10.0.0.0/28|4|0||1|2", "p|10.0.0.16/28|4|1|b|0|1"}));
	Seen none;
	EXPECT_EQ(gwcore_pgstore_each_pool(c.uri.c_str(), "other", 0, each_pool, &none, err,
	                                   sizeof(err)),
	          0);
	EXPECT_EQ(none.lines, std::vector<std::string>{});
	Seen stopped;
	stopped.stop_at = 1;
	EXPECT_EQ(gwcore_pgstore_each_block(c.uri.c_str(), nullptr, 0, each_block, &stopped, err,
	                                    sizeof(err)),
	          7);
	EXPECT_EQ(stopped.lines.size(), 1u);

	std::string empty = test_server->fresh_database();
	EXPECT_EQ(gwcore_pgstore_each_pool(empty.c_str(), nullptr, 0, each_pool, &none, err,
	                                   sizeof(err)),
	          -1);
	EXPECT_STREQ(err, "the database holds no lease store of this version");
}

} // namespace
