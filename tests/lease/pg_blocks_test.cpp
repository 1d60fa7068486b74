// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL lease store's blocks across several nodes, against a server
// of the test's own: every free address of the pool reachable from any node
// (blocks of dead and of live nodes included), fencing of a node whose
// ownership ran out, and the housekeeping that keeps the tables to what the
// live nodes need. Nodes that die are processes of their own, killed with
// SIGKILL.
#include "lease_pg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg_commit_fault.h"
#include "pg_server.h"
#include "pg_test_addr.h"
#include "pg_store_config.h"

namespace
{

// Pools of 10.0.0.0/24 in 16 blocks of 16 unless a test says otherwise.
struct Config : PgConfig {
	Config()
	{
		prefix = "10.0.0.0/24";
		block = 28;
	}
};

// "ADDRESS" or "refused RC" per request of one batch.
std::vector<std::string> submit(gwcore_pgstore *s, int kind, const std::vector<std::string> &owners,
                                const char *addr = nullptr, bool wantstatic = false)
{
	std::vector<gwcore_pgstore_op> ops(owners.size());
	for (size_t i = 0; i < owners.size(); i++) {
		ops[i].kind = kind;
		ops[i].owner = owners[i].c_str();
		ops[i].wantstatic = wantstatic;
		if (addr)
			ops[i].addr = v4(addr);
	}
	std::vector<gwcore_pgstore_result> res(owners.size());
	int ok = gwcore_pgstore_submit(s, ops.data(), res.data(), ops.size());
	std::vector<std::string> out;
	int n = 0;
	for (const auto &r : res) {
		out.push_back(r.rc == 0 ? text(r.addr) : "refused " + std::to_string(r.rc));
		n += r.rc == 0;
	}
	EXPECT_EQ(ok, n);
	return out;
}

std::string alloc(gwcore_pgstore *s, const std::string &owner, const char *addr = nullptr)
{
	return submit(s, GWCORE_PGSTORE_ALLOC, {owner}, addr).at(0);
}

std::string alloc_static(gwcore_pgstore *s, const std::string &owner, const char *addr)
{
	return submit(s, GWCORE_PGSTORE_ALLOC, {owner}, addr, true).at(0);
}

std::string release(gwcore_pgstore *s, const std::string &owner)
{
	return submit(s, GWCORE_PGSTORE_RELEASE, {owner}).at(0);
}

gwcore_pgstore_stats stats(gwcore_pgstore *s)
{
	gwcore_pgstore_stats st{};
	st.size = sizeof(st);
	EXPECT_EQ(gwcore_pgstore_get_stats(s, &st), 0);
	return st;
}

std::string dbname(const std::string &uri)
{
	return uri.substr(std::string("postgresql:///").size(), uri.find('?') - 14);
}

std::string sql1(const std::string &uri, const std::string &q)
{
	std::vector<std::string> rows = test_server->sql(q, dbname(uri));
	return rows.empty() ? "" : rows.at(0);
}

// A node in a process of its own that opens the store, allocates the owners
// PREFIX0..PREFIX<n-1> and waits to be killed. kill() ends it with SIGKILL:
// no close, its connection cut as by a crash.
class NodeProcess
{
      public:
	NodeProcess(const PgConfig &c, const std::string &prefix, int n)
	{
		int fd[2];
		if (pipe(fd) != 0)
			throw std::runtime_error("pipe");
		pid_ = fork();
		if (pid_ == 0) {
			close(fd[0]);
			gwcore_pgstore *s = nullptr;
			char err[256];
			gwcore_pgstore_config cfg = c.get();
			int ok = gwcore_pgstore_open(&s, &cfg, err, sizeof(err)) == 0;
			for (int i = 0; ok && i < n; i++) {
				std::string o = prefix + std::to_string(i);
				gwcore_pgstore_op op{};
				op.kind = GWCORE_PGSTORE_ALLOC;
				op.owner = o.c_str();
				gwcore_pgstore_result r{};
				ok = gwcore_pgstore_submit(s, &op, &r, 1) == 1;
			}
			const char *word = ok ? "y" : "n";
			if (write(fd[1], word, 1) != 1)
				_exit(3);
			for (;;)
				pause();
		}
		close(fd[1]);
		char c1 = 0;
		ready_ = read(fd[0], &c1, 1) == 1 && c1 == 'y';
		close(fd[0]);
	}
	~NodeProcess()
	{
		kill();
	}
	bool ready() const
	{
		return ready_;
	}
	void kill()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		pid_ = -1;
	}

      private:
	pid_t pid_ = -1;
	bool ready_ = false;
};

// Every lease of the pool, owner -> address, as the database has it.
std::map<std::string, std::string> leases(const std::string &uri)
{
	std::map<std::string, std::string> m;
	for (const std::string &row :
	     test_server->sql("SELECT owner || '|' || addr FROM gwlease_leases WHERE pool = 'p'",
	                      dbname(uri)))
		m[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
	return m;
}

// A pool of 256 addresses whose blocks are all claimed (by a node that was
// killed and by two live ones, each block partly used) is handed out to the
// last address through any node, a new node without a block included; the
// refusal "no address" comes only once the database holds 256 leases.
TEST(PgBlocks, EveryFreeAddressOfThePoolIsHandedOutAndTheRefusalComesOnlyWhenFull)
{
	struct Case {
		const char *what;
		unsigned block;     // /28: 16 blocks of 16, /27: 8 of 32
		unsigned dead_ttl;  // the killed node's ownership limit
		bool expired;       // wait until that limit ran out
		uint64_t takeovers; // blocks the new node takes over at once
	} cases[] = {
	        {"killed node's blocks still under its limit, blocks of 16", 28, 60000, false, 0},
	        {"killed node's blocks expired, blocks of 32", 27, 2500, true, 1},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Config c;
		c.uri = test_server->fresh_database();
		c.block = k.block;
		unsigned size = 1u << (32 - k.block);
		unsigned nblocks = 256 / size;
		// k: one block (5 leases), then killed. a: half of the rest, b:
		// every block left.
		NodeProcess dead(c.with("k", 0, k.dead_ttl), "k", 5);
		ASSERT_TRUE(dead.ready());
		dead.kill();
		unsigned half = (nblocks - 1) / 2;
		Store a = open(c.with("a", half * size - 1));
		Store b = open(c.with("b", 100000));
		ASSERT_TRUE(a && b);
		ASSERT_EQ(stats(a.get()).blocks, half);
		ASSERT_EQ(stats(b.get()).blocks, nblocks - 1 - half);
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(alloc(a.get(), "a" + std::to_string(i)).rfind("10.0.0.", 0), 0u);
			ASSERT_EQ(alloc(b.get(), "b" + std::to_string(i)).rfind("10.0.0.", 0), 0u);
		}
		ASSERT_EQ(sql1(c.uri, "SELECT count(*) FROM gwlease_blocks WHERE owner IS NULL"),
		          "0");
		if (k.expired)
			std::this_thread::sleep_for(std::chrono::milliseconds(k.dead_ttl + 300));
		Store n = open(c.with("n", 0));
		ASSERT_TRUE(n);
		EXPECT_EQ(stats(n.get()).takeovers, k.takeovers);
		// 256 - 11 addresses are free; batches of 1, 5 and 16 through
		// the new node and the two others in turn.
		std::map<std::string, std::string> before = leases(c.uri);
		ASSERT_EQ(before.size(), 11u);
		gwcore_pgstore *nodes[] = {n.get(), a.get(), b.get()};
		size_t sizes[] = {1, 5, 16};
		std::map<std::string, std::string> answered;
		size_t full_after = 0; // leases after the first batch with a refusal
		for (int round = 0; answered.size() + before.size() < 256 && round < 100; round++) {
			std::vector<std::string> owners;
			for (size_t i = 0; i < sizes[round % 3]; i++)
				owners.push_back("r" + std::to_string(round) + "-" +
				                 std::to_string(i));
			std::vector<std::string> got =
			        submit(nodes[round % 3], GWCORE_PGSTORE_ALLOC, owners);
			bool refused = false;
			for (size_t i = 0; i < got.size(); i++) {
				if (got[i].rfind("refused", 0) == 0) {
					refused = true;
					EXPECT_EQ(got[i], "refused -211");
					continue;
				}
				answered[owners[i]] = got[i];
			}
			// A batch with a refusal filled the pool.
			if (refused && !full_after)
				full_after = answered.size() + before.size();
		}
		EXPECT_EQ(answered.size(), 256u - before.size());
		EXPECT_TRUE(full_after == 0 || full_after == 256) << full_after;
		// Every answer is a lease of the database, no address twice.
		std::map<std::string, std::string> after = leases(c.uri);
		for (const auto &[owner, addr] : answered)
			EXPECT_EQ(after[owner], addr) << owner;
		for (const auto &[owner, addr] : before)
			EXPECT_EQ(after[owner], addr) << owner;
		EXPECT_EQ(after.size(), 256u);
		EXPECT_EQ(sql1(c.uri, "SELECT count(DISTINCT addr) FROM gwlease_leases"), "256");
		// Full: every node refuses, and nothing more is written.
		for (gwcore_pgstore *s : nodes)
			EXPECT_EQ(alloc(s, "one-too-many"), "refused -211");
		EXPECT_EQ(sql1(c.uri, "SELECT count(*) FROM gwlease_leases"), "256");
		// One address released anywhere is the next one handed out,
		// through the node without a block of its own.
		// The same for an address of the killed node's block, which the
		// new node took over in the second case: it learns of the release
		// from the block's change counter before it answers.
		for (const char *owner : {"a1", "k0"}) {
			SCOPED_TRACE(owner);
			std::string freed = before.at(owner);
			EXPECT_EQ(release(b.get(), owner), freed);
			EXPECT_EQ(alloc(n.get(), std::string("last-") + owner), freed);
			EXPECT_EQ(alloc(a.get(), "one-too-many"), "refused -211");
		}
	}
}

// The rows of the blocks and nodes tables, in order.
std::vector<std::string> ownership_rows(const std::string &uri)
{
	return test_server->sql(
	        "SELECT 'block ' || idx || ' ' || coalesce(owner, '-') || ' ' || "
	        "coalesce(generation::text, '-') || ' ' || changes FROM "
	        "gwlease_blocks UNION ALL SELECT 'node ' || node || ' ' || generation "
	        "|| ' ' || expires || ' ' || batches FROM gwlease_nodes ORDER BY 1",
	        dbname(uri));
}

// A node closing gives its blocks back while its ownership runs; once the
// database holds that ownership expired, its close writes nothing (the
// blocks are another node's to take over, with their leases), and in
// particular does not move the expired limit.
TEST(PgBlocks, ANodeClosingAfterItsLimitRanOutAtTheDatabaseWritesNothing)
{
	struct Case {
		const char *what;
		bool expired;
	} cases[] = {{"closed in time", false}, {"closed after its limit", true}};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Config c;
		c.uri = test_server->fresh_database();
		Store a = open(c.with("a", 0, 600));
		Store b = open(c.with("b", 0));
		ASSERT_TRUE(a && b);
		ASSERT_EQ(alloc(a.get(), "held"), "10.0.0.0");
		if (k.expired)
			std::this_thread::sleep_for(std::chrono::milliseconds(900));
		std::vector<std::string> before = ownership_rows(c.uri);
		a.reset();
		if (k.expired) {
			EXPECT_EQ(ownership_rows(c.uri), before);
			gwcore_pgstore_tick(b.get());
			EXPECT_EQ(stats(b.get()).takeovers, 1u);
		} else {
			EXPECT_EQ(sql1(c.uri,
			               "SELECT coalesce(owner, '-') FROM gwlease_blocks WHERE "
			               "idx = 0"),
			          "-");
			EXPECT_EQ(sql1(c.uri,
			               "SELECT expires <= clock_timestamp() FROM gwlease_nodes "
			               "WHERE node = 'a'"),
			          "t");
		}
		EXPECT_EQ(leases(c.uri),
		          (std::map<std::string, std::string>{{"held", "10.0.0.0"}}));
		EXPECT_EQ(alloc(b.get(), "held"), "10.0.0.0");
	}
}

// An IPv4 static range overlapping the dynamic prefix: a static lease holds
// the member of its address in the block it lies in. The owner of the block
// counts it used whichever node took it (its block's change counter raised
// by the insert and by the release), and when it builds the block from the
// database, rows an older version wrote without a block number included.
TEST(PgBlocks, AStaticLeaseInsideABlockHoldsThatBlocksMember)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/28";
	c.block = 29; // block 0: 10.0.0.0-7, block 1: 10.0.0.8-15
	c.stat = "10.0.0.0/29";
	Store a = open(c.with("a", 0));
	Store b = open(c.with("b", 0));
	ASSERT_TRUE(a && b);
	ASSERT_EQ(stats(a.get()).free, 8u);
	// Taken on another node: the owner follows at its tick.
	EXPECT_EQ(alloc_static(b.get(), "s1", "10.0.0.3"), "10.0.0.3");
	gwcore_pgstore_tick(a.get());
	EXPECT_EQ(stats(a.get()).free, 7u);
	// Taken on the owner: at once.
	EXPECT_EQ(alloc_static(a.get(), "s2", "10.0.0.5"), "10.0.0.5");
	EXPECT_EQ(stats(a.get()).free, 6u);
	std::set<std::string> got;
	for (int i = 0; i < 6; i++)
		got.insert(alloc(a.get(), "d" + std::to_string(i)));
	EXPECT_EQ(got, (std::set<std::string>{"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.4",
	                                      "10.0.0.6", "10.0.0.7"}));
	EXPECT_EQ(stats(a.get()).free, 0u);
	// Released on the other node: the member comes back to the owner.
	EXPECT_EQ(release(b.get(), "s1"), "10.0.0.3");
	gwcore_pgstore_tick(a.get());
	EXPECT_EQ(stats(a.get()).free, 1u);
	EXPECT_EQ(alloc(a.get(), "d6"), "10.0.0.3");
	// A static row without its block number, as an older version wrote it,
	// counts when the block is built again.
	EXPECT_EQ(release(a.get(), "d0"), "10.0.0.0");
	test_server->sql("INSERT INTO gwlease_leases (pool, addr, owner, static, block) VALUES "
	                 "('p', '10.0.0.0', 'old', true, NULL)",
	                 dbname(c.uri));
	a.reset();
	a = open(c.with("a", 0));
	ASSERT_TRUE(a);
	EXPECT_EQ(stats(a.get()).blocks, 1u);
	EXPECT_EQ(stats(a.get()).free, 0u);
	EXPECT_EQ(release(b.get(), "old"), "10.0.0.0");
	gwcore_pgstore_tick(a.get());
	EXPECT_EQ(stats(a.get()).free, 1u);
	EXPECT_EQ(alloc(a.get(), "d7"), "10.0.0.0");
}

// A second client of the database (psql) holding a transaction open with
// the row lock of a query until it is destroyed.
class LockHolder
{
      public:
	// Returns once the session is idle in its transaction, the lock held.
	LockHolder(const std::string &uri, const std::string &query) : uri_(uri)
	{
		int before = std::stoi(idle_in_transaction());
		std::string cmd = "/usr/bin/psql -X -q -v ON_ERROR_STOP=1 '" + uri + "' >/dev/null";
		p_ = popen(cmd.c_str(), "w");
		if (!p_)
			throw std::runtime_error("psql");
		std::fprintf(p_, "BEGIN;\n%s;\n", query.c_str());
		std::fflush(p_);
		for (int i = 0; i < 200 && std::stoi(idle_in_transaction()) == before; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	~LockHolder()
	{
		end("ROLLBACK");
	}
	// End the transaction with COMMIT or ROLLBACK and the session.
	void end(const char *how)
	{
		if (!p_)
			return;
		std::fprintf(p_, "%s;\n\\q\n", how);
		pclose(p_);
		p_ = nullptr;
	}
	std::string idle_in_transaction() const
	{
		return sql1(uri_, "SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in "
		                  "transaction' AND datname = current_database()");
	}

      private:
	std::string uri_;
	FILE *p_ = nullptr;
};

std::set<std::string> node_rows(const std::string &uri)
{
	std::vector<std::string> r =
	        test_server->sql("SELECT node FROM gwlease_nodes", dbname(uri));
	return std::set<std::string>(r.begin(), r.end());
}

// Dead nodes and churn: once the dead nodes' limits have run out long
// enough, the live nodes' ticks leave the tables holding what the live state
// needs (the live nodes' rows, claims of live ownerships only, the leases
// held, the dead nodes' included), while those nodes go on answering and
// ticking without waiting. Rows another client holds locked are skipped
// (k3's while it still owns its block, k2's once its block was taken over),
// and removed once they are free.
TEST(PgBlocks, HousekeepingShrinksTheTablesToTheLiveStateWithoutStoppingTheNodes)
{
	Config c;
	c.uri = test_server->fresh_database();
	std::map<std::string, std::string> held;
	for (int k = 0; k < 4; k++) {
		std::string name = "k" + std::to_string(k);
		NodeProcess dead(c.with(name.c_str(), 0, 400), name + "-", 2);
		ASSERT_TRUE(dead.ready());
	}
	held = leases(c.uri);
	ASSERT_EQ(held.size(), 8u);
	ASSERT_EQ(node_rows(c.uri), (std::set<std::string>{"k0", "k1", "k2", "k3"}));
	auto lock3 = std::make_unique<LockHolder>(
	        c.uri, "SELECT * FROM gwlease_nodes WHERE node = 'k3' FOR UPDATE");
	Store a = open(c.with("a", 0, 400));
	Store b = open(c.with("b", 0, 400));
	ASSERT_TRUE(a && b);
	gwcore_pgstore *nodes[] = {a.get(), b.get()};
	auto slowest = std::chrono::steady_clock::duration::zero();
	auto timed = [&](auto &&what) {
		auto t0 = std::chrono::steady_clock::now();
		what();
		slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
	};
	// Churn through both nodes: each round allocates four owners on one
	// node and releases the previous round's on the other, then both tick.
	std::vector<std::string> previous;
	int round = 0;
	auto churn = [&]() {
		// A node that waited is a failure already: no more rounds.
		ASSERT_LT(slowest, std::chrono::seconds(1));
		gwcore_pgstore *on = nodes[round % 2], *other = nodes[(round + 1) % 2];
		for (const std::string &o : previous) {
			timed([&] { EXPECT_EQ(release(other, o), held[o]) << o; });
			held.erase(o);
		}
		previous.clear();
		for (int i = 0; i < 4; i++) {
			std::string o = "c" + std::to_string(round) + "-" + std::to_string(i);
			std::string got;
			timed([&] { got = alloc(on, o); });
			EXPECT_EQ(got.rfind("10.0.0.", 0), 0u) << got;
			held[o] = got;
			previous.push_back(o);
		}
		for (gwcore_pgstore *s : nodes)
			timed([&] { gwcore_pgstore_tick(s); });
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		round++;
	};
	auto owners_of_blocks = [&] {
		return sql1(c.uri, "SELECT string_agg(DISTINCT owner, ',' ORDER BY owner) FROM "
		                   "gwlease_blocks");
	};
	for (int i = 0; i < 40 && owners_of_blocks() != "a,b,k3" && !HasFatalFailure(); i++)
		churn();
	ASSERT_EQ(owners_of_blocks(), "a,b,k3");
	auto lock2 = std::make_unique<LockHolder>(
	        c.uri, "SELECT * FROM gwlease_nodes WHERE node = 'k2' FOR UPDATE");
	for (int i = 0; i < 80 && node_rows(c.uri).size() > 4 && !HasFatalFailure(); i++)
		churn();
	for (int i = 0; i < 10 && !HasFatalFailure(); i++)
		churn();
	EXPECT_EQ(node_rows(c.uri), (std::set<std::string>{"a", "b", "k2", "k3"}));
	EXPECT_EQ(owners_of_blocks(), "a,b,k3");
	lock2.reset();
	lock3.reset();
	for (int i = 0; i < 80 && node_rows(c.uri).size() > 2 && !HasFatalFailure(); i++)
		churn();
	EXPECT_EQ(node_rows(c.uri), (std::set<std::string>{"a", "b"}));
	EXPECT_LT(slowest, std::chrono::seconds(1));
	// Every claim is one of a live ownership, as many as the nodes hold.
	EXPECT_EQ(sql1(c.uri, "SELECT count(*) FROM gwlease_blocks b LEFT JOIN gwlease_nodes n ON "
	                      "n.pool = b.pool AND n.node = b.owner AND n.generation = "
	                      "b.generation WHERE b.owner IS NOT NULL AND n.node IS NULL"),
	          "0");
	EXPECT_EQ(sql1(c.uri, "SELECT count(*) FROM gwlease_blocks WHERE owner IS NOT NULL"),
	          std::to_string(stats(a.get()).blocks + stats(b.get()).blocks));
	// The leases are exactly those held: the dead nodes' owners' and the
	// last round's.
	EXPECT_EQ(leases(c.uri), held);
	EXPECT_EQ(held.size(), 12u);
}

// The last free address lies in a block whose row another client holds
// locked in an open transaction (as a claim or another node's batch would):
// the node waits for it rather than answering that the pool is full.
TEST(PgBlocks, TheLastFreeAddressUnderAnotherTransactionsLockIsWaitedFor)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "10.0.0.0/28";
	c.block = 29; // two blocks of 8
	Store a = open(c.with("a", 0));
	Store b = open(c.with("b", 0));
	ASSERT_TRUE(a && b);
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(alloc(a.get(), "a" + std::to_string(i)), "10.0.0." + std::to_string(i));
	for (int i = 0; i < 7; i++)
		ASSERT_EQ(alloc(b.get(), "b" + std::to_string(i)),
		          "10.0.0." + std::to_string(8 + i));
	auto *lock = new LockHolder(c.uri, "SELECT * FROM gwlease_blocks WHERE idx = 1 FOR UPDATE");
	ASSERT_EQ(lock->idle_in_transaction(), "1");
	std::thread release_later([lock] {
		std::this_thread::sleep_for(std::chrono::seconds(1));
		delete lock;
	});
	auto t0 = std::chrono::steady_clock::now();
	std::string got = alloc(a.get(), "last");
	auto waited = std::chrono::steady_clock::now() - t0;
	release_later.join();
	EXPECT_EQ(got, "10.0.0.15");
	EXPECT_GE(waited, std::chrono::milliseconds(900));
	EXPECT_LT(waited, std::chrono::seconds(3));
	EXPECT_EQ(alloc(a.get(), "more"), "refused -211");
	EXPECT_EQ(alloc(b.get(), "more"), "refused -211");
}

// The statistics' change counter counts the rows of committed batches only,
// deletes included, each once: a batch whose connection broke while it
// committed is counted as the database ended it, not once per attempt.
TEST(PgBlocks, TheChangeCounterCountsEachCommittedInsertAndDeleteOnce)
{
	struct Case {
		const char *what;
		CommitFault fault;
	} cases[] = {
	        {"no fault", CommitFault::none},
	        {"committed, answer lost", CommitFault::answer_lost},
	        {"rolled back, COMMIT never sent, tried again", CommitFault::not_sent},
	        {"left open on the server, ended, tried again", CommitFault::abandoned},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Config c;
		c.uri = test_server->fresh_database();
		Store a = open(c.with("a", 0));
		ASSERT_TRUE(a);
		ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
		ASSERT_EQ(alloc(a.get(), "z"), "10.0.0.1");
		uint64_t before = stats(a.get()).changes;
		EXPECT_EQ(before, 2u);
		// A release, an allocation, and an allocation released in the
		// same batch (never written): two rows change.
		std::vector<gwcore_pgstore_op> ops(4);
		const char *owners[] = {"x", "y", "w", "w"};
		int kinds[] = {GWCORE_PGSTORE_RELEASE, GWCORE_PGSTORE_ALLOC, GWCORE_PGSTORE_ALLOC,
		               GWCORE_PGSTORE_RELEASE};
		for (int i = 0; i < 4; i++) {
			ops[i].kind = kinds[i];
			ops[i].owner = owners[i];
		}
		std::vector<gwcore_pgstore_result> res(4);
		int met = commit_faults_met();
		fail_next_commit(k.fault);
		EXPECT_EQ(gwcore_pgstore_submit(a.get(), ops.data(), res.data(), 4), 4);
		EXPECT_EQ(commit_faults_met(), met + (k.fault == CommitFault::none ? 0 : 1));
		EXPECT_EQ(stats(a.get()).changes, before + 2);
		EXPECT_EQ(leases(c.uri), (std::map<std::string, std::string>{
		                                 {"z", "10.0.0.1"}, {"y", text(res[1].addr)}}));
		// A release the database has no row for any more changes nothing.
		EXPECT_EQ(release(a.get(), "x"), "refused -1");
		EXPECT_EQ(stats(a.get()).changes, before + 2);
	}
}

// Another transaction (here a second client, psql, as another node's
// release would) changes an owner's lease after the batch read it and
// commits while the batch waits for the row: the release acts on what the
// database then holds, and never answers a row it did not delete.
TEST(PgBlocks, AReleaseRacingAnotherTransactionOnTheSameOwnerActsOnWhatTheDatabaseHolds)
{
	struct Case {
		const char *what;
		const char *other; // what the other transaction does to owner x
		const char *answer;
		std::map<std::string, std::string> after;
	} cases[] = {
	        {"released meanwhile",
	         "DELETE FROM gwlease_leases WHERE owner = 'x'",
	         "refused -1",
	         {{"z", "10.0.0.1"}}},
	        {"released and taken again elsewhere",
	         "DELETE FROM gwlease_leases WHERE owner = 'x'; INSERT INTO gwlease_leases (pool, "
	         "addr, owner, static, block, node) VALUES ('p', '10.0.0.20', 'x', false, 1, 'b')",
	         "10.0.0.20",
	         {{"z", "10.0.0.1"}}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		Config c;
		c.uri = test_server->fresh_database();
		Store a = open(c.with("a", 0));
		ASSERT_TRUE(a);
		ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
		ASSERT_EQ(alloc(a.get(), "z"), "10.0.0.1");
		// The batch reads x's row, then waits for the other's lock on it
		// at its delete; the other commits a second later.
		auto *other = new LockHolder(c.uri, k.other);
		ASSERT_EQ(other->idle_in_transaction(), "1");
		std::thread commit_later([other] {
			std::this_thread::sleep_for(std::chrono::seconds(1));
			other->end("COMMIT");
			delete other;
		});
		std::string got = release(a.get(), "x");
		commit_later.join();
		EXPECT_EQ(got, k.answer);
		EXPECT_EQ(leases(c.uri), k.after);
		// Nothing of x is left, on the node either: its block has z
		// alone, 10.0.0.0 among the 15 free members.
		EXPECT_EQ(release(a.get(), "x"), "refused -1");
		EXPECT_EQ(stats(a.get()).free, 15u);
		std::set<std::string> got_all;
		for (int i = 0; i < 15; i++)
			got_all.insert(alloc(a.get(), "y" + std::to_string(i)));
		EXPECT_EQ(got_all.count("10.0.0.0"), 1u);
		EXPECT_EQ(got_all.size(), 15u);
	}
}

// The same for /64s of an IPv6 pool: a node without a block of its own
// hands out every /64 of blocks another node claimed, then refuses.
TEST(PgBlocks, EveryFreeSlash64IsHandedOutThroughANodeWithoutABlock)
{
	Config c;
	c.uri = test_server->fresh_database();
	c.prefix = "2001:db8::/60";
	c.block = 62; // 4 blocks of 4 /64s
	Store a = open(c.with("a", 100));
	ASSERT_TRUE(a);
	ASSERT_EQ(stats(a.get()).blocks, 4u);
	Store n = open(c.with("n", 0));
	ASSERT_TRUE(n);
	ASSERT_EQ(stats(n.get()).blocks, 0u);
	auto alloc6 = [&](gwcore_pgstore *s, const std::string &owner) {
		gwcore_pgstore_op op{};
		op.kind = GWCORE_PGSTORE_ALLOC;
		op.owner = owner.c_str();
		gwcore_pgstore_result r{};
		gwcore_pgstore_submit(s, &op, &r, 1);
		if (r.rc != 0)
			return "refused " + std::to_string(r.rc);
		char buf[64];
		return std::string(gwcore_pgstore_addr_text(&r.addr, buf, sizeof(buf)));
	};
	std::set<std::string> got;
	for (int i = 0; i < 16; i++)
		got.insert(alloc6(i % 4 ? n.get() : a.get(), "u" + std::to_string(i)));
	std::set<std::string> all;
	for (int i = 0; i < 16; i++) {
		char t[64], canon[64];
		std::snprintf(t, sizeof(t), "2001:db8:0:%x::", i);
		in6_addr a6{};
		inet_pton(AF_INET6, t, &a6);
		all.insert(inet_ntop(AF_INET6, &a6, canon, sizeof(canon)));
	}
	EXPECT_EQ(got, all);
	EXPECT_EQ(alloc6(n.get(), "more"), "refused -211");
	EXPECT_EQ(alloc6(a.get(), "more"), "refused -211");
	EXPECT_EQ(sql1(c.uri, "SELECT count(DISTINCT addr) FROM gwlease_leases"), "16");
}

// A batch's writes go to the server together (the locks of other nodes'
// blocks, the deletes, the inserts), its commit after them. A failure in
// the middle of them leaves nothing of the batch behind: a row lock another
// client holds past the request's bound (the first write waits for it, the
// writes after it are never run) is answered with the lock's refusal within
// the bound, every request of the batch refused and the tables as they
// were; the server crashed and started again while the writes wait (a
// request bound long enough to see it back) is answered as the database
// ended the batch, tried again and written once. Afterwards the same batch
// is carried out whole.
TEST(PgBlocks, ABatchWhoseWritesFailMidwayLeavesNothingOfItBehind)
{
	using std::chrono::milliseconds;
	Config c;
	c.uri = test_server->fresh_database();
	Store a = open(c.with("a", 0));
	ASSERT_TRUE(a);
	ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
	std::string block_of_x = sql1(c.uri, "SELECT block FROM gwlease_leases WHERE owner = 'x'");
	ASSERT_EQ(block_of_x, "0");
	// b's own block is another: the release of x is a write to a's.
	auto open_b = [&](unsigned bound_ms) {
		PgConfig cb = c.with("b", 0);
		gwcore_pgstore_config cfg = cb.get();
		cfg.request_timeout_ms = bound_ms;
		gwcore_pgstore *s = nullptr;
		char err[512] = "";
		EXPECT_EQ(gwcore_pgstore_open(&s, &cfg, err, sizeof(err)), 0) << err;
		return Store(s);
	};
	// The answers of the batch "release x, allocate y": an address, or
	// "refused RC TEXT".
	auto batch = [](gwcore_pgstore *s) {
		std::vector<gwcore_pgstore_op> ops(2);
		ops[0].kind = GWCORE_PGSTORE_RELEASE;
		ops[0].owner = "x";
		ops[1].kind = GWCORE_PGSTORE_ALLOC;
		ops[1].owner = "y";
		std::vector<gwcore_pgstore_result> res(2);
		int ok = gwcore_pgstore_submit(s, ops.data(), res.data(), ops.size());
		std::vector<std::string> out;
		for (const auto &r : res)
			out.push_back(r.rc == 0 ? text(r.addr)
			                        : "refused " + std::to_string(r.rc) + " " + r.text);
		out.push_back("answered " + std::to_string(ok));
		return out;
	};
	const std::string lock_a =
	        "SELECT * FROM gwlease_blocks WHERE pool = 'p' AND idx = " + block_of_x +
	        " FOR UPDATE";
	{
		SCOPED_TRACE("a lock held past the bound");
		Store b = open_b(1500);
		ASSERT_TRUE(b);
		ASSERT_EQ(alloc(b.get(), "b0"), "10.0.0.16");
		std::string changes =
		        sql1(c.uri, "SELECT changes FROM gwlease_blocks WHERE idx = 0");
		LockHolder holder(c.uri, lock_a);
		auto t0 = std::chrono::steady_clock::now();
		EXPECT_EQ(batch(b.get()),
		          (std::vector<std::string>{"refused -1 store unavailable: canceling "
		                                    "statement due to lock timeout",
		                                    "refused -1 store unavailable: canceling "
		                                    "statement due to lock timeout",
		                                    "answered 0"}));
		EXPECT_LE(std::chrono::steady_clock::now() - t0, milliseconds(1500 + 2000));
		EXPECT_EQ(leases(c.uri), (std::map<std::string, std::string>{{"x", "10.0.0.0"},
		                                                             {"b0", "10.0.0.16"}}));
		EXPECT_EQ(sql1(c.uri, "SELECT changes FROM gwlease_blocks WHERE idx = 0"), changes);
		holder.end("ROLLBACK");
		EXPECT_EQ(release(b.get(), "b0"), "10.0.0.16");
	}
	{
		SCOPED_TRACE("the server crashed and started again while the writes wait");
		Store b = open_b(20000);
		ASSERT_TRUE(b);
		auto holder = std::make_unique<LockHolder>(c.uri, lock_a);
		std::vector<std::string> got;
		std::thread t([&] { got = batch(b.get()); });
		// The batch waits for the lock inside its writes: its
		// statement is the one waiting on a lock.
		std::string waiting;
		for (int i = 0; i < 200 && waiting != "1"; i++) {
			std::this_thread::sleep_for(milliseconds(10));
			waiting = sql1(c.uri,
			               "SELECT count(*) FROM pg_stat_activity WHERE "
			               "wait_event_type = 'Lock' AND query LIKE '%FOR UPDATE%'");
		}
		EXPECT_EQ(waiting, "1");
		test_server->crash_restart();
		t.join();
		holder.reset();
		EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0", "10.0.0.16", "answered 2"}));
		EXPECT_EQ(leases(c.uri), (std::map<std::string, std::string>{{"y", "10.0.0.16"}}));
		EXPECT_EQ(stats(b.get()).changes, 2u);
	}
}

// A release whose row another client changes while the batch's writes wait
// for it (psql moves the owner to another address and commits), in a batch
// that allocates for the same owner again: the release gives back what the
// owner holds once that client committed, and only then is the new lease
// written, so the owner ends with the address its allocation was answered.
TEST(PgBlocks, AnOwnerReleasedAndAllocatingAgainInOneBatchKeepsItsNewLeaseWhenTheReleaseMissed)
{
	using std::chrono::milliseconds;
	Config c;
	c.uri = test_server->fresh_database();
	Store a = open(c.with("a", 0));
	Store b = open(c.with("b", 0));
	ASSERT_TRUE(a && b);
	ASSERT_EQ(alloc(a.get(), "x"), "10.0.0.0");
	auto holder = std::make_unique<LockHolder>(
	        c.uri,
	        "UPDATE gwlease_leases SET addr = '10.0.0.5' WHERE pool = 'p' AND owner = 'x'");
	std::vector<std::string> got;
	std::thread t([&] {
		std::vector<gwcore_pgstore_op> ops(2);
		ops[0].kind = GWCORE_PGSTORE_RELEASE;
		ops[0].owner = "x";
		ops[1].kind = GWCORE_PGSTORE_ALLOC;
		ops[1].owner = "x";
		std::vector<gwcore_pgstore_result> res(2);
		gwcore_pgstore_submit(b.get(), ops.data(), res.data(), ops.size());
		for (const auto &r : res)
			got.push_back(r.rc == 0 ? text(r.addr) : "refused " + std::to_string(r.rc));
	});
	std::string waiting;
	for (int i = 0; i < 200 && waiting != "1"; i++) {
		std::this_thread::sleep_for(milliseconds(10));
		waiting =
		        sql1(c.uri, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
		                    "'Lock' AND query LIKE 'DELETE%'");
	}
	EXPECT_EQ(waiting, "1");
	holder->end("COMMIT");
	t.join();
	EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5", "10.0.0.16"}));
	EXPECT_EQ(leases(c.uri), (std::map<std::string, std::string>{{"x", "10.0.0.16"}}));
}

} // namespace
