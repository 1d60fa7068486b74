// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A postgresql:// store through the one lease-store interface
// (<gwcore/lease.h> only), against a server of the test program's own: open,
// attach, the blocking calls and the event loop, two nodes of one pool, the
// refusals with their exact results, listings, and a paused server.
#include <gwcore/lease.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pg_lease_store.h"
#include "pg_server.h"
#include "pg_test_addr.h"

namespace
{

// An owner is bytes with a length, so the string is built from both. Reading it up to a NUL would
// depend on a terminator that the length makes needless.
std::string owner_of(const gwcore_lease &l)
{
	return std::string(reinterpret_cast<const char *>(l.owner), l.owner_len);
}

// The pool of most tests: 10.0.0.0/24 in blocks of /26, static 10.9.0.0/24.
struct PoolConfig {
	// A /24 cut into /26 gives 2^(26-24) = 4 blocks of 64 addresses each. The listing test below
	// expects exactly these 4, so a change here must be carried over there.
	in46_prefix dyn = prefix("10.0.0.0", 24);
	in46_prefix stat = prefix("10.9.0.0", 24);
	bool with_stat = true;
	std::string name = "p";
	unsigned block_len = 26;

	// The result only borrows: name, dyn and stat point into this object. It must outlive each use
	// of the configuration, and after a change of its fields get() has to be called again.
	gwcore_lease_pool_config get() const
	{
		gwcore_lease_pool_config c{};
		c.size = sizeof(c);
		c.name = name.c_str();
		c.dyn = &dyn;
		c.stat = with_stat ? &stat : nullptr;
		c.block_len = block_len;
		return c;
	}
};

// Each test starts with a database from fresh_database(), reached through uri alone. Tests rely on
// it: change numbers start at 1, and some count the gwlease tables and expect none.
class PgLeaseStore : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// A fatal failure in SetUp() keeps gtest from running the test's body, so no test goes on
		// without a server.
		ASSERT_NE(test_server, nullptr);
		uri = test_server->fresh_database();
	}

	// The node is kept as a pointer, so the caller's string must live until open() has returned;
	// null means a store without a node. The connect timeout of 2 s enters the time limit that the
	// paused-server test computes.
	gwcore_lease_options options(const char *node, int create = 1) const
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.node = node;
		o.create = create;
		o.connect_timeout_s = 2;
		return o;
	}

	// The ASSERT macros return without a value and cannot stand in a function that returns one. A
	// failed open is therefore recorded with EXPECT and returned as an empty Store, which callers
	// test before going on. With no handle yet, the error text is read from errmsg(nullptr).
	Store open(const gwcore_lease_options &o) const
	{
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
		return Store(s);
	}

	// The default PoolConfig is a temporary that lives until the caller's full expression ends, so
	// the pointers in c hold during the attach. A failure is recorded here and shows in the result
	// as null.
	gwcore_lease_pool *attach(gwcore_lease_store *s, const PoolConfig &pc = PoolConfig()) const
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

	std::string uri;
};

// One blocking allocation. The owner goes in as data and size, so that a NUL or a bad byte inside
// it reaches the library unchanged. Without out, the lease lands in a local that is dropped and
// only the result counts.
int alloc(gwcore_lease_pool *p, const std::string &owner, gwcore_lease *out = nullptr,
          const in46_addr &req = any4, int wantstatic = 0)
{
	gwcore_lease l{};
	int rc =
	        gwcore_lease_alloc(p, owner.data(), owner.size(), &req, wantstatic, out ? out : &l);
	return rc;
}

// Follows the change numbers through one handle: first allocation 1, static one 2, release 3, next
// allocation 4. Repeated allocations and refused releases take no number, which the later values
// would show.
TEST_F(PgLeaseStore, ChangesAreNumberedFoundAndKeptOverAReopen)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(gwcore_lease_ippool(p), nullptr);

	gwcore_lease first{}, again{}, found{};
	ASSERT_EQ(alloc(p, "imsi-1", &first), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_STREQ(first.pool, "p");
	EXPECT_EQ(owner_of(first), "imsi-1");
	EXPECT_EQ(first.addr.len, 4);
	EXPECT_EQ(text(first.addr).rfind("10.0.0.", 0), 0u) << text(first.addr);
	EXPECT_EQ(first.is_static, 0);
	EXPECT_STREQ(first.node, "a");
	EXPECT_EQ(first.seq, 1u);
	// Microseconds since the epoch, the unit of taken_us. The clock is read after the lease was
	// given, so only nearness is checked: less than a minute either way.
	int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
	                         std::chrono::system_clock::now().time_since_epoch())
	                         .count();
	EXPECT_LT(std::llabs(now_us - first.taken_us), 60 * 1000000LL);

	// Asking again is no change: the same lease, the same number.
	ASSERT_EQ(alloc(p, "imsi-1", &again), 0);
	EXPECT_EQ(text(again.addr), text(first.addr));
	EXPECT_EQ(again.seq, 1u);
	EXPECT_EQ(again.taken_us, first.taken_us);
	EXPECT_EQ(gwcore_lease_last_seq(s.get()), 1u);

	// 6 is the length of "imsi-1"; the owner is not passed as a terminated string.
	ASSERT_EQ(gwcore_lease_find_owner(p, "imsi-1", 6, &found), 0);
	EXPECT_EQ(text(found.addr), text(first.addr));
	EXPECT_EQ(found.seq, 1u);
	ASSERT_EQ(gwcore_lease_find_addr(p, &first.addr, &found), 0);
	EXPECT_EQ(owner_of(found), "imsi-1");

	gwcore_lease st{};
	ASSERT_EQ(alloc(p, "imsi-s", &st, v4("10.9.0.7"), 1), 0);
	EXPECT_EQ(text(st.addr), "10.9.0.7");
	EXPECT_EQ(st.is_static, 1);
	EXPECT_EQ(st.seq, 2u);

	gwcore_lease gone{};
	ASSERT_EQ(gwcore_lease_release(p, "imsi-1", 6, &gone), 0);
	EXPECT_EQ(text(gone.addr), text(first.addr));
	EXPECT_EQ(gone.seq, 3u);
	// A second release finds nothing to free and must not count as a change: the allocation after
	// it gets 4, not 5.
	EXPECT_EQ(gwcore_lease_release(p, "imsi-1", 6, &gone), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_find_owner(p, "imsi-1", 6, &found), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(gwcore_lease_find_addr(p, &first.addr, &found), GWCORE_LEASE_ENOENT);

	gwcore_lease kept{};
	ASSERT_EQ(alloc(p, "imsi-2", &kept), 0);
	EXPECT_EQ(kept.seq, 4u);
	gwcore_lease_flush_info info{};
	ASSERT_EQ(gwcore_lease_flush(s.get(), &info), 0);
	// The count covers the changes since the last flush: all four here, as none came before it.
	// The flush right after it therefore reports 0.
	EXPECT_EQ(info.count, 4u);
	EXPECT_EQ(info.durable_seq, 4u);
	ASSERT_EQ(gwcore_lease_flush(s.get(), &info), 0);
	EXPECT_EQ(info.count, 0u);
	EXPECT_EQ(gwcore_lease_durable_seq(s.get()), gwcore_lease_last_seq(s.get()));
	ASSERT_EQ(gwcore_lease_tick(s.get(), &info), 0) << gwcore_lease_errmsg(s.get());
	// release() takes the handle out of the Store, so that the result of close can be checked and
	// the Store does not close it a second time.
	EXPECT_EQ(gwcore_lease_close(s.release()), 0);

	// The database is the truth: a new handle finds the leases (numbered 0:
	// this handle gave no change) and asking again is no change.
	Store s2 = open(options("a", 0));
	ASSERT_TRUE(s2);
	// The same node name can attach again because the first store was closed. While that one was
	// still attached, this would be refused with GWCORE_LEASE_EBUSY.
	gwcore_lease_pool *p2 = attach(s2.get());
	ASSERT_NE(p2, nullptr);
	ASSERT_EQ(gwcore_lease_find_owner(p2, "imsi-2", 6, &found), 0);
	EXPECT_EQ(text(found.addr), text(kept.addr));
	EXPECT_EQ(found.taken_us, kept.taken_us);
	EXPECT_EQ(found.seq, 0u);
	ASSERT_EQ(alloc(p2, "imsi-2", &again), 0);
	EXPECT_EQ(text(again.addr), text(kept.addr));
	// Number 0 is what a handle reports before its first change. The allocation above returned an
	// existing lease, so it is still 0.
	EXPECT_EQ(gwcore_lease_last_seq(s2.get()), 0u);
	ASSERT_EQ(gwcore_lease_find_addr(p2, &st.addr, &found), 0);
	EXPECT_EQ(owner_of(found), "imsi-s");
	EXPECT_EQ(found.is_static, 1);
}

// Two stores on one database stand for two nodes. They allocate in turn, 40 leases each, so both
// hold part of the pool at the same time; the 80 leases fit well into the 256 addresses of the
// /24.
TEST_F(PgLeaseStore, TwoNodesOfOnePoolNeverShareAnAddress)
{
	Store a = open(options("a"));
	Store b = open(options("b"));
	ASSERT_TRUE(a && b);
	gwcore_lease_pool *pa = attach(a.get());
	gwcore_lease_pool *pb = attach(b.get());
	ASSERT_TRUE(pa && pb);
	std::set<std::string> given;
	std::vector<gwcore_lease> of_a;
	for (int i = 0; i < 40; i++) {
		gwcore_lease la{}, lb{};
		ASSERT_EQ(alloc(pa, "a-" + std::to_string(i), &la), 0) << i;
		ASSERT_EQ(alloc(pb, "b-" + std::to_string(i), &lb), 0) << i;
		// insert() reports false in second when the address is there already, so each lease is
		// compared with all earlier ones of both nodes.
		EXPECT_TRUE(given.insert(text(la.addr)).second) << text(la.addr);
		EXPECT_TRUE(given.insert(text(lb.addr)).second) << text(lb.addr);
		EXPECT_STREQ(la.node, "a");
		EXPECT_STREQ(lb.node, "b");
		of_a.push_back(la);
	}
	// Each node sees the other's leases in the database.
	for (const gwcore_lease &la : of_a) {
		// The lookup goes through the handle of b for an address that a leased, so the answer
		// cannot come from what b itself gave out.
		gwcore_lease f{};
		ASSERT_EQ(gwcore_lease_find_addr(pb, &la.addr, &f), 0) << text(la.addr);
		EXPECT_EQ(owner_of(f), owner_of(la));
		EXPECT_STREQ(f.node, "a");
	}
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(a.get(), &st), 0);
	EXPECT_GE(st.blocks, 1u);
	EXPECT_GT(st.generation, 0);
	EXPECT_EQ(st.is_fenced, 0);
}

TEST_F(PgLeaseStore, RefusalsCarryThePoolsResultsAndTheStoresOwn)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	// Block length and prefix length are both 28, so this pool is a single block of 16 addresses
	// that can be filled quickly. It has no static range, which the first case below needs.
	PoolConfig small;
	small.name = "small";
	small.dyn = prefix("10.1.0.0", 28);
	small.block_len = 28;
	small.with_stat = false;
	gwcore_lease_pool *p = attach(s.get());
	gwcore_lease_pool *sp = attach(s.get(), small);
	ASSERT_TRUE(p && sp);
	ASSERT_EQ(alloc(p, "holder", nullptr, v4("10.9.0.5"), 1), 0);

	// Length 16 with all bytes zero is the IPv6 form of "any address"; asked of an IPv4 pool it
	// must fail for its family alone.
	in46_addr v6any{};
	v6any.len = 16;
	// The byte 0xff occurs nowhere in valid UTF-8, so this owner is refused whatever else is in
	// it.
	std::string bad_utf8 = "own\xff";
	// The length is given because the constructor from a plain literal would stop at the NUL and
	// leave the valid owner "own".
	std::string with_nul("own\0er", 6);
	struct Case {
		const char *what;
		gwcore_lease_pool *pool;
		std::string owner;
		in46_addr req;
		int wantstatic;
		int rc;
	} cases[] = {
	        {"static without a static range", sp, "x1", v4("10.1.0.3"), 1, -200},
	        {"static address of another owner", p, "x2", v4("10.9.0.5"), 1, -204},
	        {"the other family", p, "x3", v6any, 0, -220},
	        {"static outside the range", p, "x4", v4("10.8.0.1"), 1, -1},
	        {"owner not UTF-8", p, bad_utf8, any4, 0, GWCORE_LEASE_EINVAL},
	        {"owner with a NUL", p, with_nul, any4, 0, GWCORE_LEASE_EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(alloc(c.pool, c.owner, nullptr, c.req, c.wantstatic), c.rc) << c.what;
	// The text is that of the last refusal, the owner with a NUL. The UTF-8 message thus covers
	// this case too, so the order of the cases matters here.
	EXPECT_NE(std::string(gwcore_lease_errmsg(s.get())).find("UTF-8"), std::string::npos);
	EXPECT_EQ(gwcore_lease_release(p, "nobody", 6, nullptr), GWCORE_LEASE_ENOENT);
	EXPECT_STREQ(gwcore_lease_errmsg(s.get()), "Owner holds no address");

	// Submitted, the same refusals complete with the same results and words.
	struct Submitted {
		int kind;
		const char *owner;
		in46_addr addr;
		int wantstatic;
		int rc;
		const char *text;
	} submitted[] = {
	        {GWCORE_LEASE_REQ_RELEASE, "nobody", any4, 0, GWCORE_LEASE_ENOENT,
	         "Owner holds no address"},
	        {GWCORE_LEASE_REQ_ALLOC, "x2", v4("10.9.0.5"), 1, -204,
	         "IP address allready in use"},
	        {GWCORE_LEASE_REQ_ALLOC, "x4", v4("10.8.0.1"), 1, -1, "Static out of range"},
	};
	// submit() returns 0 even for a request that is bound to be refused; the refusal comes with
	// its completion. The array's order is the order of submission, which the second loop relies
	// on.
	for (const Submitted &c : submitted) {
		gwcore_lease_request r{};
		r.size = sizeof(r);
		r.kind = c.kind;
		r.pool = p;
		r.owner = c.owner;
		r.owner_len = std::strlen(c.owner);
		r.addr = c.addr;
		r.wantstatic = c.wantstatic;
		uint64_t ticket = 0;
		ASSERT_EQ(gwcore_lease_submit(s.get(), &r, &ticket), 0);
	}
	// flush() carries out the three requests without an event loop and returns 0 although each of
	// them is refused: its result is about the store, not about single requests.
	ASSERT_EQ(gwcore_lease_flush(s.get(), nullptr), 0);
	for (const Submitted &c : submitted) {
		gwcore_lease_completion done{};
		ASSERT_EQ(gwcore_lease_next_completion(s.get(), &done), 0) << c.text;
		EXPECT_EQ(done.result, c.rc) << c.text;
		EXPECT_STREQ(done.text, c.text);
	}

	// A /28 holds at most 16 addresses: it fills, then -211, nothing twice.
	std::set<std::string> got;
	int rc = 0;
	// 20 tries are more than the 2^(32-28) = 16 addresses of a /28, so the loop must end with a
	// refusal. If the pool gives 14, for example, the try with i = 14 fails and got holds 14.
	for (int i = 0; i < 20 && rc == 0; i++) {
		gwcore_lease l{};
		rc = alloc(sp, "fill-" + std::to_string(i), &l);
		if (rc == 0) {
			EXPECT_TRUE(got.insert(text(l.addr)).second) << text(l.addr);
		}
	}
	EXPECT_EQ(rc, -211);
	// The lower limit is below 16 so that a pool may keep some addresses back; the upper limit is
	// the size of the block.
	EXPECT_GE(got.size(), 12u);
	EXPECT_LE(got.size(), 16u);
}

// Each case changes one value of an otherwise valid configuration, so the refusal can only come
// from that value. The messages are compared word for word; a change of wording in the library has
// to be made here too.
TEST_F(PgLeaseStore, OptionsOfTheOtherBackendAndBadValuesAreRefused)
{
	struct Case {
		const char *what;
		void (*set)(gwcore_lease_options &);
		const char *msg;
	} cases[] = {
	        {"busy_timeout_ms", [](gwcore_lease_options &o) { o.busy_timeout_ms = 100; },
	         "busy_timeout_ms is an option of sqlite: stores; a postgresql:// store waits for "
	         "a lock within request_timeout_ms"},
	        {"interval_ms", [](gwcore_lease_options &o) { o.interval_ms = 10; },
	         "interval_ms is an option of sqlite: stores; a postgresql:// store sends the "
	         "changes submitted meanwhile with the next batch"},
	        {"node", [](gwcore_lease_options &o) { o.node = "a b"; },
	         "node must be 1 to 64 bytes 0x21..0x7e"},
	        {"ttl_ms", [](gwcore_lease_options &o) { o.ttl_ms = 299; },
	         "ttl_ms of 299 outside 300..86400000"},
	        {"request_timeout_ms", [](gwcore_lease_options &o) { o.request_timeout_ms = 99; },
	         "request_timeout_ms of 99 outside 100..600000"},
	};
	for (const Case &c : cases) {
		gwcore_lease_options o = options("a");
		c.set(o);
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EINVAL) << c.what;
		EXPECT_EQ(s, nullptr);
		EXPECT_STREQ(gwcore_lease_errmsg(nullptr), c.msg) << c.what;
	}

	// Opened with create set, yet the last check of this test finds no gwlease table: open alone
	// does not make the schema, and the refused attaches must not either.
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	// The setters are lambdas without a capture, as only those convert to a plain function
	// pointer. Such a lambda can use a local variable like this one only when it is static.
	static const in46_prefix black = prefix("10.0.0.9", 32);
	struct PoolCase {
		const char *what;
		void (*set)(gwcore_lease_pool_config &);
		const char *msg;
	} pool_cases[] = {
	        {"flags", [](gwcore_lease_pool_config &c) { c.flags = 1; },
	         "flags is an option of sqlite: stores"},
	        {"blacklist",
	         [](gwcore_lease_pool_config &c) {
		         c.blacklist = &black;
		         c.blacklist_size = 1;
	         },
	         "blacklist is an option of sqlite: stores"},
	        {"keep_unrestorable", [](gwcore_lease_pool_config &c) { c.keep_unrestorable = 1; },
	         "keep_unrestorable is an option of sqlite: stores"},
	        {"block_len", [](gwcore_lease_pool_config &c) { c.block_len = 0; },
	         "block_len must be set for a postgresql:// store"},
	        {"no dynamic prefix", [](gwcore_lease_pool_config &c) { c.dyn = nullptr; },
	         "a pool of a postgresql:// store needs a dynamic prefix (cut into blocks)"},
	        {"name", [](gwcore_lease_pool_config &c) { c.name = ""; },
	         "pool name must be 1 to 64 bytes 0x21..0x7e"},
	};
	PoolConfig pc;
	for (const PoolCase &c : pool_cases) {
		gwcore_lease_pool_config cfg = pc.get();
		c.set(cfg);
		// Starts as a pointer that is not null, and is never followed, so that the check below
		// proves that a refused attach sets its output to null.
		gwcore_lease_pool *p = reinterpret_cast<gwcore_lease_pool *>(1);
		EXPECT_EQ(gwcore_lease_attach(s.get(), &cfg, &p), GWCORE_LEASE_EINVAL) << c.what;
		EXPECT_EQ(p, nullptr);
		EXPECT_STREQ(gwcore_lease_errmsg(s.get()), c.msg) << c.what;
	}
	// A block length that does not cut the prefix is the engine's refusal.
	gwcore_lease_pool_config cfg = pc.get();
	// A /20 has 4096 addresses and cannot be a part of the /24 with its 256. The value is in order
	// as an option, hence GWCORE_LEASE_EPOOL and not GWCORE_LEASE_EINVAL.
	cfg.block_len = 20;
	gwcore_lease_pool *p = nullptr;
	EXPECT_EQ(gwcore_lease_attach(s.get(), &cfg, &p), GWCORE_LEASE_EPOOL);
	EXPECT_NE(std::string(gwcore_lease_errmsg(s.get())).find("does not cut the prefix"),
	          std::string::npos)
	        << gwcore_lease_errmsg(s.get());
	// The refused attaches left the database as it was: not even the schema.
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM pg_class WHERE relname LIKE 'gwlease%'",
	                           database()),
	          std::vector<std::string>{"0"});
}

// One limit for names on both backends: 64 bytes of a node or pool name
// serve, 65 are refused.
TEST_F(PgLeaseStore, NodeAndPoolNamesOfTheInterfacesLength)
{
	// A named variable, because the options keep only a pointer to its characters.
	std::string node(64, 'n');
	Store s = open(options(node.c_str()));
	ASSERT_TRUE(s);
	PoolConfig pc;
	pc.name = std::string(64, 'p');
	gwcore_lease_pool *p = attach(s.get(), pc);
	ASSERT_NE(p, nullptr);
	gwcore_lease l{};
	ASSERT_EQ(alloc(p, "owner", &l), 0) << gwcore_lease_errmsg(s.get());
	// The comparison of whole strings shows that the lease carries all 64 characters and cuts none
	// off.
	EXPECT_EQ(std::string(l.pool), pc.name);
	EXPECT_EQ(std::string(l.node), node);

	// Appending may move the string's buffer, so the configuration is taken again afterwards. This
	// gives 65 bytes, one too many.
	pc.name += 'p';
	gwcore_lease_pool_config cfg = pc.get();
	EXPECT_EQ(gwcore_lease_attach(s.get(), &cfg, &p), GWCORE_LEASE_EINVAL);
	std::string longer(65, 'n');
	gwcore_lease_options o = options(longer.c_str());
	gwcore_lease_store *t = nullptr;
	EXPECT_EQ(gwcore_lease_open(&t, uri.c_str(), &o), GWCORE_LEASE_EINVAL);
	EXPECT_STREQ(gwcore_lease_errmsg(nullptr), "node must be 1 to 64 bytes 0x21..0x7e");
}

// The store s keeps pool p attached as node a for the whole test. The stores opened after it
// collide with that, or fail for a reason of their own.
TEST_F(PgLeaseStore, AttachRefusesWhatItCannotServe)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	ASSERT_NE(attach(s.get()), nullptr);
	gwcore_lease_pool *p = nullptr;
	PoolConfig plain; // the configuration points into it
	gwcore_lease_pool_config cfg = plain.get();
	EXPECT_EQ(gwcore_lease_attach(s.get(), &cfg, &p), GWCORE_LEASE_EBUSY);
	EXPECT_STREQ(gwcore_lease_errmsg(s.get()), "pool p is attached already");

	// The same node in another store: it runs here already.
	Store twin = open(options("a"));
	// A second store with the same node name opens without complaint; the conflict shows only when
	// it attaches.
	ASSERT_TRUE(twin);
	EXPECT_EQ(gwcore_lease_attach(twin.get(), &cfg, &p), GWCORE_LEASE_EBUSY);
	EXPECT_NE(std::string(gwcore_lease_errmsg(twin.get())).find("is running elsewhere"),
	          std::string::npos)
	        << gwcore_lease_errmsg(twin.get());

	Store other = open(options("b"));
	// Node b is free, so the refusals that follow come from the pool's configuration and not from
	// the node's name.
	ASSERT_TRUE(other);
	PoolConfig changed;
	// The database already has pool p with blocks of /26. Another node asking for /27 under the
	// same name would cut the same prefix differently, so it is refused.
	changed.block_len = 27;
	cfg = changed.get();
	EXPECT_EQ(gwcore_lease_attach(other.get(), &cfg, &p), GWCORE_LEASE_EPOOL);
	PoolConfig v6;
	// The name is still "p", now with an IPv6 prefix: the family is refused with a result of its
	// own. The static range is left out because the default one is IPv4.
	v6.dyn.addr.len = 16;
	inet_pton(AF_INET6, "2001:db8::", &v6.dyn.addr.v6);
	v6.dyn.prefixlen = 48;
	v6.block_len = 56;
	v6.with_stat = false;
	cfg = v6.get();
	EXPECT_EQ(gwcore_lease_attach(other.get(), &cfg, &p), GWCORE_LEASE_EFAMILY);

	// A read-only store lists; it attaches nothing.
	gwcore_lease_options ro = options(nullptr, 0);
	ro.read_only = 1;
	Store r = open(ro);
	ASSERT_TRUE(r);
	// Back to the configuration that fits pool p, so that the refusals below are due to the store
	// alone.
	cfg = plain.get();
	EXPECT_EQ(gwcore_lease_attach(r.get(), &cfg, &p), GWCORE_LEASE_EINVAL);
	EXPECT_STREQ(gwcore_lease_errmsg(r.get()), "the store is open for reading only");
	Store nonode = open(options(nullptr));
	// A store without a node may be opened, even for writing; only the attach asks for one.
	ASSERT_TRUE(nonode);
	EXPECT_EQ(gwcore_lease_attach(nonode.get(), &cfg, &p), GWCORE_LEASE_EINVAL);
	EXPECT_STREQ(gwcore_lease_errmsg(nonode.get()),
	             "attaching a pool of a postgresql:// store needs a node (options.node)");
}

TEST_F(PgLeaseStore, OpenRefusesAnEmptyDatabaseWithoutCreateAndAMissingServer)
{
	// Without create, an empty database is an error, and the count below shows that the attempt
	// left no table behind.
	gwcore_lease_options o = options("a", 0);
	gwcore_lease_store *s = nullptr;
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EOPEN);
	EXPECT_EQ(s, nullptr);
	EXPECT_STREQ(gwcore_lease_errmsg(nullptr),
	             "no lease store in this database (create it explicitly)");
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM pg_class WHERE relname LIKE 'gwlease%'",
	                           database()),
	          std::vector<std::string>{"0"});

	o.connect_timeout_s = 1;
	// A host that begins with a slash is a socket directory to libpq. This one does not exist, so
	// the connection fails without any network.
	EXPECT_EQ(gwcore_lease_open(&s, "postgresql:///gw?host=/nonexistent/gwcore-test", &o),
	          GWCORE_LEASE_EOPEN);
	// rfind(..., 0) looks only at position 0, so this means "begins with". What follows in the
	// message depends on the system and is not compared.
	EXPECT_EQ(std::string(gwcore_lease_errmsg(nullptr))
	                  .rfind("cannot reach the database server", 0),
	          0u)
	        << gwcore_lease_errmsg(nullptr);
}

// Length 16 marks a full address. With "::" the same helper makes the request for any IPv6
// address.
in46_addr v6(const char *t)
{
	in46_addr a{};
	a.len = 16;
	inet_pton(AF_INET6, t, &a.v6);
	return a;
}

// With length 8 only the first half of the address counts. The other half is cleared in a copy, so
// that two leases of one /64 give the same text whatever their last 8 bytes hold.
std::string text6(const in46_addr &a)
{
	in6_addr full = a.v6;
	if (a.len == 8)
		std::memset(full.s6_addr + 8, 0, 8);
	char buf[64];
	return inet_ntop(AF_INET6, &full, buf, sizeof(buf));
}

// A dynamic IPv6 lease is a /64, found by any address in it; a static one is
// the address itself.
TEST_F(PgLeaseStore, IPv6LeasesAreSlash64sOrStaticAddresses)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	// The /48 in blocks of /56 gives 2^8 = 256 blocks with 256 /64s each. The static range lies
	// outside it: its third group is ffff, that of the dynamic prefix is 0.
	PoolConfig pc;
	pc.name = "v6";
	pc.dyn.addr = v6("2001:db8::");
	pc.dyn.prefixlen = 48;
	pc.stat.addr = v6("2001:db8:ffff::");
	pc.stat.prefixlen = 64;
	pc.block_len = 56;
	gwcore_lease_pool *p = attach(s.get(), pc);
	ASSERT_NE(p, nullptr);
	gwcore_lease d{}, st{}, f{};
	ASSERT_EQ(alloc(p, "dyn", &d, v6("::")), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(d.addr.len, 8);
	ASSERT_EQ(alloc(p, "stat", &st, v6("2001:db8:ffff::5"), 1), 0);
	EXPECT_EQ(st.addr.len, 16);
	EXPECT_EQ(text6(st.addr), "2001:db8:ffff::5");

	// Made from the lease itself: the full length and a last byte of 0x42 give one address inside
	// the leased /64, which must lead back to its owner.
	in46_addr inside = d.addr;
	inside.len = 16;
	inside.v6.s6_addr[15] = 0x42;
	ASSERT_EQ(gwcore_lease_find_addr(p, &inside, &f), 0) << text6(inside);
	EXPECT_EQ(owner_of(f), "dyn");
	EXPECT_EQ(text6(f.addr), text6(d.addr));
	ASSERT_EQ(gwcore_lease_find_addr(p, &st.addr, &f), 0);
	EXPECT_EQ(owner_of(f), "stat");
	// The neighbour of the static address, in the same /64. It must not be found, or the static
	// lease would be covering more than its one address.
	in46_addr next = v6("2001:db8:ffff::6");
	EXPECT_EQ(gwcore_lease_find_addr(p, &next, &f), GWCORE_LEASE_ENOENT);
	EXPECT_EQ(alloc(p, "v4", nullptr, any4), -220);
	// An address of the other family is simply not leased here: the lookup answers ENOENT, while
	// the allocation above is refused with -220.
	in46_addr four = v4("10.0.0.1");
	EXPECT_EQ(gwcore_lease_find_addr(p, &four, &f), GWCORE_LEASE_ENOENT);
}

// Filled by the callbacks through their ctx pointer. They store copies, so the entries can be
// checked after the walk has ended.
struct Listed {
	std::vector<gwcore_lease> leases;
	std::vector<gwcore_lease_pool_stats> pools;
	std::vector<gwcore_lease_block> blocks;
};

TEST_F(PgLeaseStore, AReadOnlyStoreWithoutNodeLists)
{
	{
		// The inner scope closes this store before the listing. Otherwise node a would still be
		// live and own its block, and the counts of 0 below would not hold.
		Store s = open(options("a"));
		gwcore_lease_pool *p = attach(s.get());
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(alloc(p, "imsi-9"), 0);
		ASSERT_EQ(alloc(p, "imsi-s", nullptr, v4("10.9.0.3"), 1), 0);
	}
	gwcore_lease_options ro = options(nullptr, 0);
	ro.read_only = 1;
	Store r = open(ro);
	ASSERT_TRUE(r);
	Listed got;
	ASSERT_EQ(gwcore_lease_foreach(
	                  r.get(), nullptr,
	                  [](const gwcore_lease *l, void *ctx) {
		                  // A result of 0 lets the walk go on; another one ends it and becomes the
		                  // result of the call, as the end of this test shows.
		                  static_cast<Listed *>(ctx)->leases.push_back(*l);
		                  return 0;
	                  },
	                  &got),
	          0)
	        << gwcore_lease_errmsg(r.get());
	ASSERT_EQ(got.leases.size(), 2u);
	EXPECT_EQ(owner_of(got.leases[0]), "imsi-9");
	EXPECT_EQ(text(got.leases[0].addr).rfind("10.0.0.", 0), 0u);
	EXPECT_STREQ(got.leases[0].node, "a");
	// Numbers belong to the handle that made the change. This one only reads, so it reports 0.
	EXPECT_EQ(got.leases[0].seq, 0u);
	EXPECT_EQ(owner_of(got.leases[1]), "imsi-s");
	EXPECT_EQ(text(got.leases[1].addr), "10.9.0.3");
	EXPECT_EQ(got.leases[1].is_static, 1);

	ASSERT_EQ(gwcore_lease_foreach_pool(
	                  r.get(),
	                  [](const gwcore_lease_pool_stats *st, void *ctx) {
		                  static_cast<Listed *>(ctx)->pools.push_back(*st);
		                  return 0;
	                  },
	                  &got),
	          0);
	ASSERT_EQ(got.pools.size(), 1u);
	EXPECT_STREQ(got.pools[0].pool, "p");
	EXPECT_EQ(got.pools[0].family, 4);
	EXPECT_STREQ(got.pools[0].config, "10.0.0.0/24 static=10.9.0.0/24 block=/26");
	EXPECT_EQ(got.pools[0].block_len, 26u);
	// The counts after node a has closed: the 4 blocks of the /24 remain, no node is live and none
	// owns a block, yet both leases are still there.
	EXPECT_EQ(got.pools[0].blocks, 4u);
	EXPECT_EQ(got.pools[0].blocks_owned, 0u);
	EXPECT_EQ(got.pools[0].nodes_live, 0u);
	EXPECT_EQ(got.pools[0].dynamic_leases, 1u);
	EXPECT_EQ(got.pools[0].static_leases, 1u);

	ASSERT_EQ(gwcore_lease_foreach_block(
	                  r.get(), "p",
	                  [](const gwcore_lease_block *b, void *ctx) {
		                  static_cast<Listed *>(ctx)->blocks.push_back(*b);
		                  return 0;
	                  },
	                  &got),
	          0);
	ASSERT_FALSE(got.blocks.empty());
	EXPECT_STREQ(got.blocks[0].pool, "p");
	EXPECT_EQ(got.blocks[0].leases, 1u);
	// The node closed: its block was given back, with its lease.
	EXPECT_EQ(got.blocks[0].state, GWCORE_LEASE_BLOCK_FREE);

	// The walk stops at the callback's own result, even -1.
	EXPECT_EQ(
	        gwcore_lease_foreach(
	                r.get(), nullptr, [](const gwcore_lease *, void *) { return -1; }, nullptr),
	        -1);
}

// The walk is in address order within a pool, as the interface promises,
// not in the order of the addresses' text (10.9.0.10 before 10.9.0.3).
TEST_F(PgLeaseStore, ALeaseListingIsInAddressOrder)
{
	Store s = open(options("a"));
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	// The leases are taken in an order that tells the possible sortings apart: by time 25, 3, 10;
	// by text 10, 25, 3; by address 3, 10, 25. Only the last one passes.
	for (const char *a : {"10.9.0.25", "10.9.0.3", "10.9.0.10"})
		ASSERT_EQ(alloc(p, std::string("imsi-") + a, nullptr, v4(a), 1), 0);
	std::vector<std::string> seen;
	ASSERT_EQ(gwcore_lease_foreach(
	                  s.get(), "p",
	                  [](const gwcore_lease *l, void *ctx) {
		                  static_cast<std::vector<std::string> *>(ctx)->push_back(
		                          text(l->addr));
		                  return 0;
	                  },
	                  &seen),
	          0)
	        << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(seen, (std::vector<std::string>{"10.9.0.3", "10.9.0.10", "10.9.0.25"}));
}

// Stands for a caller's own state of one request. The test compares only its address, which has to
// come back in the completion's user field.
struct Seen {
	int n = 0;
};

TEST_F(PgLeaseStore, SubmittedRequestsGoAsOneBatchAndCompleteInOrder)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	int fd = gwcore_lease_fd(s.get());
	ASSERT_GE(fd, 0);
	// The counters run on from earlier work of this handle, so the batch is measured as a
	// difference.
	gwcore_lease_store_stats before{};
	before.size = sizeof(before);
	ASSERT_EQ(gwcore_lease_get_stats(s.get(), &before), 0);

	Seen users[3];
	// The third request releases what the first one allocates. It can succeed only if the requests
	// of a batch are carried out in the order of submission.
	const char *owners[] = {"e-0", "e-1", "e-0"};
	uint64_t tickets[3];
	for (int i = 0; i < 3; i++) {
		gwcore_lease_request r{};
		r.size = sizeof(r);
		r.kind = i == 2 ? GWCORE_LEASE_REQ_RELEASE : GWCORE_LEASE_REQ_ALLOC;
		r.pool = p;
		std::string owner = owners[i]; // copied at submit: gone after it
		r.owner = owner.data();
		r.owner_len = owner.size();
		r.addr = any4;
		r.user = &users[i];
		ASSERT_EQ(gwcore_lease_submit(s.get(), &r, &tickets[i]), 0);
	}
	// 0 means that something is due now: the submitted requests wait for process() to send them.
	EXPECT_EQ(gwcore_lease_timeout_ms(s.get()), 0);
	// This call sends the batch and does not wait for the answer, so no completion is there yet.
	// Results can be fetched only after a later process() has read the answer.
	ASSERT_EQ(gwcore_lease_process(s.get()), 0);
	gwcore_lease_completion c{};
	EXPECT_EQ(gwcore_lease_next_completion(s.get(), &c), GWCORE_LEASE_ENOENT);

	pollfd pfd{fd, POLLIN, 0};
	// The 5 s are only a limit against hanging; poll() returns as soon as the answer arrives.
	ASSERT_EQ(poll(&pfd, 1, 5000), 1);
	ASSERT_EQ(gwcore_lease_process(s.get()), 0);
	std::vector<gwcore_lease_completion> got;
	while (gwcore_lease_next_completion(s.get(), &c) == 0)
		got.push_back(c);
	ASSERT_EQ(got.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(got[i].ticket, tickets[i]) << i;
		EXPECT_EQ(got[i].user, &users[i]) << i;
		EXPECT_EQ(got[i].result, 0) << i;
		EXPECT_EQ(owner_of(got[i].lease), owners[i]) << i;
		// Each change has its own number although all three went in one batch: 1 and 2 for the
		// allocations, 3 for the release.
		EXPECT_EQ(got[i].lease.seq, uint64_t(i + 1)) << i;
	}
	// The completion of a release carries the lease that was given up, so its address equals that
	// of the first allocation.
	EXPECT_EQ(text(got[2].lease.addr), text(got[0].lease.addr));
	// The descriptor is quiet once process() took what was finished.
	EXPECT_EQ(poll(&pfd, 1, 0), 0);
	gwcore_lease_store_stats after{};
	after.size = sizeof(after);
	ASSERT_EQ(gwcore_lease_get_stats(s.get(), &after), 0);
	// Three requests raise the counter by one, which shows that they went out together.
	EXPECT_EQ(after.batches, before.batches + 1);
	// Nothing waits to be sent: the next due time is the tick's.
	int t = gwcore_lease_timeout_ms(s.get());
	// More than 0, because 0 would mean work due at once and -1 that there is no time to wait for.
	EXPECT_GT(t, 0);
	EXPECT_LE(t, 10000);
	gwcore_lease f{};
	EXPECT_EQ(gwcore_lease_find_owner(p, "e-1", 3, &f), 0);
	EXPECT_EQ(gwcore_lease_find_owner(p, "e-0", 3, &f), GWCORE_LEASE_ENOENT);
}

// The owner's bytes are borrowed until submit() has copied them. user may stay null when the
// caller goes by tickets alone.
gwcore_lease_request alloc_request(gwcore_lease_pool *p, const char *owner, void *user = nullptr)
{
	gwcore_lease_request r{};
	r.size = sizeof(r);
	r.kind = GWCORE_LEASE_REQ_ALLOC;
	r.pool = p;
	r.owner = owner;
	r.owner_len = std::strlen(owner);
	r.addr = any4;
	r.user = user;
	return r;
}

// flush() and close() carry out what was submitted and not yet sent.
TEST_F(PgLeaseStore, FlushAndCloseCarryOutWhatWasSubmitted)
{
	Store s = open(options("a"));
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	uint64_t t1 = 0, t2 = 0, t3 = 0;
	gwcore_lease_request r1 = alloc_request(p, "f-1"), r2 = alloc_request(p, "f-2");
	ASSERT_EQ(gwcore_lease_submit(s.get(), &r1, &t1), 0);
	ASSERT_EQ(gwcore_lease_submit(s.get(), &r2, &t2), 0);
	gwcore_lease_flush_info info{};
	// Nothing called process() before this, so the two requests are still unsent; flush() both
	// sends them and waits for them.
	ASSERT_EQ(gwcore_lease_flush(s.get(), &info), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(info.count, 2u);
	EXPECT_EQ(info.durable_seq, 2u);
	gwcore_lease_completion c{};
	ASSERT_EQ(gwcore_lease_next_completion(s.get(), &c), 0);
	EXPECT_EQ(c.ticket, t1);
	EXPECT_EQ(c.result, 0);
	ASSERT_EQ(gwcore_lease_next_completion(s.get(), &c), 0);
	EXPECT_EQ(c.ticket, t2);
	EXPECT_EQ(gwcore_lease_next_completion(s.get(), &c), GWCORE_LEASE_ENOENT);

	gwcore_lease_request r3 = alloc_request(p, "f-3");
	ASSERT_EQ(gwcore_lease_submit(s.get(), &r3, &t3), 0);
	// The third request is closed over without a flush and its completion is never fetched.
	// Whether it was carried out can only be seen in the database, so the next check reads the
	// table directly.
	EXPECT_EQ(gwcore_lease_close(s.release()), 0);
	EXPECT_EQ(test_server->sql("SELECT owner FROM gwlease_leases ORDER BY owner", database()),
	          (std::vector<std::string>{"f-1", "f-2", "f-3"}));
	// The node gave its blocks back.
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM gwlease_blocks WHERE owner IS NOT NULL",
	                           database()),
	          std::vector<std::string>{"0"});
}

// A store driven only by its descriptor, its timeout and process() renews
// its node's ownership: with a limit of 600 ms, 2 s of the loop without a
// request leave it valid, and the renewals ended on the descriptor.
TEST_F(PgLeaseStore, TheEventLoopAloneRenewsTheOwnership)
{
	gwcore_lease_options o = options("a");
	o.ttl_ms = 600;
	Store s = open(o);
	ASSERT_TRUE(s);
	// No pool is attached yet, so there is no ownership to renew and no time at which to wake.
	EXPECT_EQ(gwcore_lease_timeout_ms(s.get()), -1);
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	int readable = 0;
	// 2 s are more than three times the limit of 600 ms. Without renewals the ownership would have
	// run out well before the end.
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (std::chrono::steady_clock::now() < end) {
		// -1 while a renewal is in flight: its end is on the descriptor.
		int t = gwcore_lease_timeout_ms(s.get());
		ASSERT_GE(t, -1);
		ASSERT_LE(t, 600);
		pollfd pfd{gwcore_lease_fd(s.get()), POLLIN, 0};
		// Waits no longer than the store's due time and at most 100 ms: 250 becomes 100, 40 stays
		// 40, and -1 becomes 100. The comparison adds 1 only for rounds in which the descriptor
		// was readable.
		readable += poll(&pfd, 1, t < 0 ? 100 : std::min(t, 100)) == 1;
		// Called in every round, also when poll() timed out, because a renewal that has come due
		// is started here and not by the descriptor.
		ASSERT_EQ(gwcore_lease_process(s.get()), 0) << gwcore_lease_errmsg(s.get());
	}
	// 2000 / 600 gives three full terms, so at least three renewals must have ended on the
	// descriptor.
	EXPECT_GE(readable, 3);
	// A request first: the statistics are those its batch left, which
	// count an ownership lost meanwhile.
	EXPECT_EQ(alloc(p, "after-the-loop"), 0) << gwcore_lease_errmsg(s.get());
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	ASSERT_EQ(gwcore_lease_get_stats(s.get(), &st), 0);
	// The first is the state now, the second a count. Both at 0 mean that the ownership was
	// neither lost at the end nor lost and regained on the way.
	EXPECT_EQ(st.is_fenced, 0);
	EXPECT_EQ(st.fenced, 0u);
}

// Lets a paused server run again whatever the test's outcome.
struct Resume {
	// A failed ASSERT leaves the test function at once. The destructor still runs then, so the
	// server does not stay paused for the tests that follow.
	~Resume()
	{
		test_server->proceed();
	}
};

TEST_F(PgLeaseStore, APausedServerIsAnsweredUnavailableWithinTheBound)
{
	gwcore_lease_options o = options("a");
	o.request_timeout_ms = 500;
	Store s = open(o);
	ASSERT_TRUE(s);
	gwcore_lease_pool *p = attach(s.get());
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(alloc(p, "before"), 0);
	// Opened while the server still answers, but attached to nothing, so that its first attach
	// falls into the pause.
	Store late = open(o);
	ASSERT_TRUE(late);
	{
		test_server->pause();
		Resume resume;
		// A node cannot be opened: the connection wait and the request's bound.
		PoolConfig other;
		other.name = "q";
		gwcore_lease_pool_config cfg = other.get();
		gwcore_lease_pool *q = nullptr;
		auto t0 = std::chrono::steady_clock::now();
		// The limit is the sum of the 2000 ms connect timeout, the 500 ms request timeout and 2000
		// ms of slack for a slow machine: 4.5 s.
		EXPECT_EQ(gwcore_lease_attach(late.get(), &cfg, &q), GWCORE_LEASE_EUNAVAIL);
		EXPECT_LT(std::chrono::steady_clock::now() - t0,
		          std::chrono::milliseconds(2000 + 500 + 2000));

		gwcore_lease_flush_info info{};
		t0 = std::chrono::steady_clock::now();
		// This pool is attached already, so no connection wait is added: 500 ms for the request
		// and the same slack.
		EXPECT_EQ(gwcore_lease_tick(s.get(), &info), GWCORE_LEASE_EUNAVAIL);
		EXPECT_LT(std::chrono::steady_clock::now() - t0,
		          std::chrono::milliseconds(500 + 2000));
		EXPECT_STREQ(gwcore_lease_errmsg(s.get()),
		             "node a holds no valid ownership of pool p (fenced, or the server did "
		             "not answer)");
		t0 = std::chrono::steady_clock::now();
		EXPECT_EQ(alloc(p, "while-paused"), GWCORE_LEASE_EUNAVAIL);
		auto took = std::chrono::steady_clock::now() - t0;
		EXPECT_LT(took, std::chrono::milliseconds(500 + 2000));
		EXPECT_NE(std::string(gwcore_lease_errmsg(s.get())).find("unavailable"),
		          std::string::npos)
		        << gwcore_lease_errmsg(s.get());

		gwcore_lease_request r{};
		r.size = sizeof(r);
		r.kind = GWCORE_LEASE_REQ_ALLOC;
		r.pool = p;
		r.owner = "queued";
		r.owner_len = 6;
		r.addr = any4;
		uint64_t ticket = 0;
		// Submitting works while the server is paused; that it is unavailable is told by the
		// completion.
		ASSERT_EQ(gwcore_lease_submit(s.get(), &r, &ticket), 0);
		gwcore_lease_completion c{};
		t0 = std::chrono::steady_clock::now();
		// Ends with the first completion or after 5 s. In the second case c is still zeroed, and
		// the checks below fail instead of the test hanging.
		while (gwcore_lease_next_completion(s.get(), &c) == GWCORE_LEASE_ENOENT &&
		       std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
			pollfd pfd{gwcore_lease_fd(s.get()), POLLIN, 0};
			poll(&pfd, 1, 100);
			gwcore_lease_process(s.get());
		}
		EXPECT_EQ(c.ticket, ticket);
		EXPECT_EQ(c.result, GWCORE_LEASE_EUNAVAIL);
		EXPECT_EQ(std::string(c.text).rfind("store unavailable: ", 0), 0u) << c.text;
	}
	gwcore_lease l{};
	// The same handle and pool serve again once the server runs; neither a new open nor a new
	// attach is needed.
	EXPECT_EQ(alloc(p, "after", &l), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(gwcore_lease_tick(s.get(), nullptr), 0) << gwcore_lease_errmsg(s.get());
	EXPECT_EQ(gwcore_lease_find_owner(p, "before", 6, &l), 0);
	// A request that was answered as unavailable must not take effect once the server is back, or
	// an owner would hold an address that its caller knows nothing of.
	EXPECT_EQ(gwcore_lease_find_owner(p, "queued", 6, &l), GWCORE_LEASE_ENOENT);
}

} // namespace
