// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's tools over the one interface, on SQLite: reconciling a pool
// with the owners alive (byte-exact owners, the dry run, a stop, a storage
// failure in the middle), checking the leases against the recorded
// definitions and repairing them, and the statistics as Prometheus text read
// by promtool and by python3's prometheus_client parser.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "run_program.h"
#include "sqlite_fault.h"

namespace
{

using gwcore::lease_detail::sqlite_fault_arm;
using gwcore::lease_detail::sqlite_fault_kind;
using gwcore::lease_detail::sqlite_fault_plan;
using gwcore::lease_detail::sqlite_fault_writes;

// An owner key as the tests print it: printable bytes as they are, others as \xNN.
std::string shown(const uint8_t *o, size_t n)
{
	std::string t;
	char b[5];
	for (size_t i = 0; i < n; ++i) {
		if (o[i] >= 0x21 && o[i] <= 0x7e && o[i] != '\\') {
			t += char(o[i]);
		} else {
			snprintf(b, sizeof(b), "\\x%02x", o[i]);
			t += b;
		}
	}
	return t;
}

// "OWNER ADDRESS" of a lease.
std::string line_of(const gwcore_lease &l)
{
	return shown(l.owner, l.owner_len) + " " + text_of(l.addr);
}

// Every field of every recorded lease, for a comparison that sees any change.
int full_line(const gwcore_lease *l, void *ctx)
{
	auto *out = static_cast<std::vector<std::string> *>(ctx);
	out->push_back(std::string(l->pool) + " " + line_of(*l) + (l->is_static ? " static" : "") +
	               " taken=" + std::to_string(l->taken_us) + " seq=" + std::to_string(l->seq) +
	               " expires=" + std::to_string(l->expires_us) +
	               " held=" + std::to_string(l->held));
	return 0;
}

// The tests' own clock, which only the test moves.
constexpr int64_t test_start = 1767225600000000; // 2026-01-01T00:00:00Z
int64_t test_now = test_start;
int64_t test_clock(void *)
{
	return test_now;
}

class StoreTools : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Armed first, so that the store's files are under the failing layer.
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		uri = "sqlite:" + dir.file("l.db");
		test_now = test_start;
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(sqlite_fault_arm({}), 0);
	}
	void open(const char *at = nullptr, int read_only = 0)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = read_only ? 0 : 1;
		o.read_only = read_only;
		ASSERT_EQ(gwcore_lease_open(&store, at ? at : uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
	}
	int close()
	{
		int rc = gwcore_lease_close(store);
		store = nullptr;
		return rc;
	}
	gwcore_lease_pool *attach(PoolConfig cfg, const std::string &name = "internet")
	{
		cfg.name = name;
		gwcore_lease_pool_config c = cfg.c();
		gwcore_lease_pool *p = nullptr;
		EXPECT_EQ(gwcore_lease_attach(store, &c, &p), 0) << gwcore_lease_errmsg(store);
		return p;
	}
	static int alloc(gwcore_lease_pool *p, const std::string &owner, const char *request,
	                 int wantstatic = 0)
	{
		in46_addr a = addr_of(request);
		return gwcore_lease_alloc(p, owner.data(), owner.size(), &a, wantstatic, nullptr);
	}
	std::vector<std::string> listing()
	{
		std::vector<std::string> out;
		EXPECT_EQ(gwcore_lease_foreach(store, nullptr, full_line, &out), 0);
		return out;
	}

	TempDir dir;
	std::string uri;
	gwcore_lease_store *store = nullptr;
};

// What reconcile asks and reports.
struct Live {
	explicit Live(std::set<std::string> a, int at = 0, int with = 0)
	    : alive(std::move(a)), stop_at(at), stop_with(with)
	{
	}
	std::set<std::string> alive;
	// live() answers stop_with at its stop_at-th call (1 first); 0: never.
	int stop_at = 0, stop_with = 0;
	int calls = 0;
	// report answers -7 at its report_stop_at-th call; 0: never.
	int report_stop_at = 0;
	std::vector<std::string> reported;
	// Every field of each lease reported, as listing() gives them.
	std::vector<std::string> records;
};

int live_fn(const void *owner, size_t len, void *ctx)
{
	auto *l = static_cast<Live *>(ctx);
	if (++l->calls == l->stop_at)
		return l->stop_with;
	return l->alive.count(std::string(static_cast<const char *>(owner), len)) ? 1 : 0;
}

int report_fn(const gwcore_lease *lease, void *ctx)
{
	auto *l = static_cast<Live *>(ctx);
	l->reported.push_back(line_of(*lease));
	full_line(lease, &l->records);
	return int(l->reported.size()) == l->report_stop_at ? -7 : 0;
}

class Reconcile : public StoreTools
{
      protected:
	// Owners that differ from one another by one byte, a trailing byte, or
	// the bytes after an embedded NUL; each given the next address.
	const std::vector<std::string> owners = {"imsi-1",    "imsi-2", "imsi-1x",
	                                         {"a\0b", 3}, "a",      "imsi-3"};
	gwcore_lease_pool *pool = nullptr;

	void fill()
	{
		open();
		pool = attach(PoolConfig::of("10.0.0.0/24"));
		ASSERT_NE(pool, nullptr);
		for (const std::string &o : owners)
			ASSERT_EQ(alloc(pool, o, "0.0.0.0"), 0);
	}
	// OWNER ADDRESS of each lease still recorded, in address order.
	std::vector<std::string> left()
	{
		std::vector<std::string> out;
		for (const std::string &l : listing())
			out.push_back(
			        l.substr(l.find(' ') + 1, l.find(" taken=") - l.find(' ') - 1));
		return out;
	}
};

// Owners are compared byte for byte: an owner one byte longer, one byte
// different, or with bytes after a NUL is not the owner alive. What is
// released is reported in address order and counted; the rest stays.
TEST_F(Reconcile, ReleasesExactlyTheOwnersNotAlive)
{
	const std::vector<std::string> all = {"imsi-1 10.0.0.0",  "imsi-2 10.0.0.1",
	                                      "imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3",
	                                      "a 10.0.0.4",       "imsi-3 10.0.0.5"};
	struct Case {
		const char *what;
		std::set<std::string> alive;
		std::vector<std::string> released;
		std::vector<std::string> stays;
	} cases[] = {
	        {"all alive", {owners.begin(), owners.end()}, {}, all},
	        {"none alive", {}, all, {}},
	        {"some alive",
	         {"imsi-1", "a", "imsi-3", "imsi-4"},
	         {"imsi-2 10.0.0.1", "imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3"},
	         {"imsi-1 10.0.0.0", "a 10.0.0.4", "imsi-3 10.0.0.5"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fill();
		uint64_t seq = gwcore_lease_last_seq(store);
		Live live{c.alive};
		uint64_t count = 99;
		EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count),
		          0);
		EXPECT_EQ(live.calls, 6);
		EXPECT_EQ(live.reported, c.released);
		EXPECT_EQ(count, c.released.size());
		EXPECT_EQ(left(), c.stays);
		// One change per release, each durable (synchronous mode).
		EXPECT_EQ(gwcore_lease_last_seq(store), seq + c.released.size());
		EXPECT_EQ(gwcore_lease_durable_seq(store), seq + c.released.size());
		// A released address is free again: the pool agrees with the store.
		EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
		ASSERT_EQ(close(), 0);
		// Durable: a reopened store has the same leases.
		open();
		pool = attach(PoolConfig::of("10.0.0.0/24"));
		EXPECT_EQ(left(), c.stays);
		ASSERT_EQ(close(), 0);
		std::remove(dir.file("l.db").c_str());
	}
}

// A dry run reports what it would release, counts it, and changes nothing:
// every field of every lease and the sequence numbers are as before.
TEST_F(Reconcile, DryRunChangesNothing)
{
	fill();
	std::vector<std::string> before = listing();
	uint64_t last = gwcore_lease_last_seq(store), durable = gwcore_lease_durable_seq(store);
	Live live{{"imsi-1", "a"}};
	uint64_t count = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 1, report_fn, &live, &count), 0);
	EXPECT_EQ(live.reported, (std::vector<std::string>{"imsi-2 10.0.0.1", "imsi-1x 10.0.0.2",
	                                                   "a\\x00b 10.0.0.3", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(count, 4u);
	EXPECT_EQ(listing(), before);
	// Each reported as recorded, field by field.
	EXPECT_EQ(live.records,
	          (std::vector<std::string>{before[1], before[2], before[3], before[5]}));
	EXPECT_EQ(gwcore_lease_last_seq(store), last);
	EXPECT_EQ(gwcore_lease_durable_seq(store), durable);
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
	// The same owners are found again by a real run.
	Live again{{"imsi-1", "a"}};
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &again, 0, nullptr, nullptr, &count), 0);
	EXPECT_EQ(count, 4u);
	EXPECT_EQ(left(), (std::vector<std::string>{"imsi-1 10.0.0.0", "a 10.0.0.4"}));
}

// live() stops the run with its negative answer before anything is
// released; report stops it after what it was told of, which stays released.
TEST_F(Reconcile, StopsWhereLiveOrReportSays)
{
	fill();
	std::vector<std::string> before = listing();
	Live live{{}, 3, -5};
	uint64_t count = 99;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count), -5);
	EXPECT_EQ(live.calls, 3); // asked no more after its stop
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(live.reported, std::vector<std::string>{});
	EXPECT_EQ(listing(), before);

	Live stop{{}};
	stop.report_stop_at = 2;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &stop, 0, report_fn, &stop, &count), -7);
	EXPECT_EQ(stop.reported, (std::vector<std::string>{"imsi-1 10.0.0.0", "imsi-2 10.0.0.1"}));
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(left(), (std::vector<std::string>{"imsi-1x 10.0.0.2", "a\\x00b 10.0.0.3",
	                                            "a 10.0.0.4", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");

	EXPECT_EQ(gwcore_lease_reconcile(pool, nullptr, &live, 0, nullptr, nullptr, &count),
	          GWCORE_LEASE_EINVAL);
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(gwcore_lease_reconcile(nullptr, live_fn, &live, 0, nullptr, nullptr, &count),
	          GWCORE_LEASE_EINVAL);
}

// An address held down is no lease: reconcile leaves it held whoever is
// alive, and releases the leases into holds of their own.
TEST_F(Reconcile, LeavesHeldAddressesAndHoldsWhatItReleases)
{
	open();
	PoolConfig cfg = PoolConfig::of("10.0.0.0/24");
	cfg.name = "internet";
	gwcore_lease_pool_config c = cfg.c();
	c.hold_down_s = 60;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0);
	for (const char *o : {"imsi-1", "imsi-2", "imsi-3"})
		ASSERT_EQ(alloc(pool, o, "0.0.0.0"), 0);
	ASSERT_EQ(gwcore_lease_release(pool, "imsi-2", 6, nullptr), 0);
	Live live{{"imsi-3"}};
	uint64_t count = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count), 0);
	EXPECT_EQ(live.calls, 2); // not asked about the held address
	EXPECT_EQ(live.reported, std::vector<std::string>{"imsi-1 10.0.0.0"});
	EXPECT_EQ(count, 1u);
	std::vector<std::string> rows;
	for (const std::string &l : listing())
		rows.push_back(l.substr(0, l.find(" taken=")) + l.substr(l.find(" held=")));
	EXPECT_EQ(rows, (std::vector<std::string>{"internet imsi-1 10.0.0.0 held=1",
	                                          "internet imsi-2 10.0.0.1 held=1",
	                                          "internet imsi-3 10.0.0.2 held=0"}));
}

// A release that cannot be written (an I/O error of the file layer) stops
// the run with GWCORE_LEASE_EIO; the count says how many were released
// before, and after a reopen exactly those are gone.
TEST_F(Reconcile, AStorageFailureInTheMiddleKeepsWhatWasReleased)
{
	// The writes of the first release, on a store built the same way.
	fill();
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	ASSERT_EQ(gwcore_lease_release(pool, "imsi-2", 6, nullptr), 0);
	long first = sqlite_fault_writes();
	ASSERT_GT(first, 0);
	ASSERT_EQ(close(), 0);
	std::remove(dir.file("l.db").c_str());

	fill();
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_eio;
	plan.fail_at = first; // the first write of the second release
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	Live live{{"imsi-1", "a"}};
	uint64_t count = 0;
	EXPECT_EQ(gwcore_lease_reconcile(pool, live_fn, &live, 0, report_fn, &live, &count),
	          GWCORE_LEASE_EIO);
	EXPECT_EQ(count, 1u);
	EXPECT_EQ(live.reported, std::vector<std::string>{"imsi-2 10.0.0.1"});
	EXPECT_EQ(close(), GWCORE_LEASE_EFAILED);
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	open();
	pool = attach(PoolConfig::of("10.0.0.0/24"));
	EXPECT_EQ(left(),
	          (std::vector<std::string>{"imsi-1 10.0.0.0", "imsi-1x 10.0.0.2",
	                                    "a\\x00b 10.0.0.3", "a 10.0.0.4", "imsi-3 10.0.0.5"}));
	EXPECT_EQ(pool_agrees(store, pool, "internet"), "");
}

// What a check reports and is asked.
struct Checked {
	// "KIND repaired=R TEXT" of each finding reported, in order.
	std::vector<std::string> reported;
	// The kinds confirm answers 1 for (the others 0); the kinds it was asked.
	std::set<int> drop;
	std::vector<int> asked;
};

int report_finding(const gwcore_lease_finding *f, void *ctx)
{
	auto *c = static_cast<Checked *>(ctx);
	EXPECT_EQ(f->has_other, f->kind == GWCORE_LEASE_FINDING_TWO_LEASES ||
	                                f->kind == GWCORE_LEASE_FINDING_TWO_OWNERS);
	EXPECT_EQ(std::string(f->text).find('\n'), std::string::npos);
	c->reported.push_back(std::to_string(f->kind) + " repaired=" + std::to_string(f->repaired) +
	                      " " + f->text);
	return 0;
}

int confirm_yes(const gwcore_lease_finding *, void *)
{
	return 1;
}

int confirm_finding(const gwcore_lease_finding *f, void *ctx)
{
	auto *c = static_cast<Checked *>(ctx);
	c->asked.push_back(f->kind);
	return c->drop.count(f->kind) ? 1 : 0;
}

class Check : public StoreTools
{
      protected:
	// The findings of a check without repair, as report_finding() gives them.
	std::vector<std::string> check(const char *pool = nullptr, uint64_t *count = nullptr)
	{
		Checked c;
		uint64_t n = 99;
		EXPECT_EQ(gwcore_lease_check(store, pool, 0, nullptr, report_finding, &c, &n), 0)
		        << gwcore_lease_errmsg(store);
		EXPECT_EQ(n, c.reported.size());
		if (count)
			*count = n;
		return c.reported;
	}
	// A store whose pool was attached as first and then as second with
	// keep_unrestorable, holding the leases of allocs, closed; none when
	// second is empty.
	struct Alloc {
		const char *owner, *request;
		int wantstatic;
	};
	void drifted(const PoolConfig &first, const std::vector<Alloc> &allocs, PoolConfig second)
	{
		open();
		gwcore_lease_pool *p = attach(first);
		ASSERT_NE(p, nullptr);
		for (const Alloc &a : allocs)
			ASSERT_EQ(alloc(p, a.owner, a.request, a.wantstatic), 0) << a.owner;
		ASSERT_EQ(close(), 0);
		open();
		second.keep = 1;
		ASSERT_NE(attach(second), nullptr);
		ASSERT_EQ(close(), 0);
	}
};

constexpr int OUTSIDE = GWCORE_LEASE_FINDING_OUTSIDE;
constexpr int BLACKLISTED = GWCORE_LEASE_FINDING_BLACKLISTED;
constexpr int EXPIRED = GWCORE_LEASE_FINDING_EXPIRED;

// A pool attached again with another definition (leases kept though it
// cannot restore them) holds leases the definition does not: each is found
// with its kind and one line, the same from a store opened read-only.
TEST_F(Check, LeasesAgainstTheRecordedDefinition)
{
	// The longest owner, of bytes a listing writes in hex: its word cut to
	// 80 characters in the one line.
	const std::string longest(GWCORE_LEASE_OWNER_MAX, '\x01');
	std::string hex = "0x";
	for (size_t i = 0; i < longest.size(); ++i)
		hex += "01";
	const std::string longest_word = hex.substr(0, 77) + "...";
	struct Case {
		const char *what;
		PoolConfig first;
		std::vector<Alloc> allocs;
		PoolConfig second;
		std::vector<std::string> found;
	} cases[] = {
	        {"a narrower prefix",
	         PoolConfig::of("10.0.0.0/24"),
	         {{"imsi-1", "10.0.0.9", 0}, {"imsi-2", "10.0.0.200", 0}},
	         PoolConfig::of("10.0.0.0/25"),
	         {"1 repaired=0 pool internet: lease of imsi-2 on 10.0.0.200 outside 10.0.0.0/25 "
	          "static=-"}},
	        {"an address blacklisted since",
	         PoolConfig::of("10.0.0.0/24"),
	         {{"imsi-1", "10.0.0.7", 0}, {"imsi-2", "10.0.0.8", 0}},
	         PoolConfig::of("10.0.0.0/24", "", 0, {"10.0.0.7"}),
	         {"2 repaired=0 pool internet: lease of imsi-1 on 10.0.0.7 blacklisted "
	          "(10.0.0.7)"}},
	        {"static and dynamic ranges swapped",
	         PoolConfig::of("10.0.0.0/24", "10.1.0.0/28"),
	         {{"imsi-1", "10.0.0.5", 0}, {"imsi-2", "10.1.0.3", 1}},
	         PoolConfig::of("10.1.0.0/28", "10.0.0.0/24"),
	         {"6 repaired=0 pool internet: lease of imsi-1 on 10.0.0.5: a dynamic lease in "
	          "static=10.0.0.0/24, outside the dynamic prefix 10.1.0.0/28",
	          "5 repaired=0 pool internet: lease of imsi-2 on 10.1.0.3: a static lease in the "
	          "dynamic prefix 10.1.0.0/28, outside static=10.0.0.0/24"}},
	        {"the first address left out since",
	         PoolConfig::of("10.0.0.0/24"),
	         {{"imsi-1", "0.0.0.0", 0}, {"imsi-2", "0.0.0.0", 0}},
	         PoolConfig::of("10.0.0.0/24", "", IPPOOL_SKIP_NETWORK),
	         {"8 repaired=0 pool internet: lease of imsi-1 on 10.0.0.0 kept, not restorable: "
	          "the pool's flags leave out the first address of 10.0.0.0/24"}},
	        {"an IPv6 prefix moved",
	         PoolConfig::of("2001:db8::/56"),
	         {{"imsi-1", "::", 0}},
	         PoolConfig::of("2001:db8:1::/56"),
	         {"1 repaired=0 pool internet: lease of imsi-1 on 2001:db8::/64 outside "
	          "2001:db8:1::/56 static=-"}},
	        {"owners as the listings write them",
	         PoolConfig::of("10.0.0.0/24"),
	         {{"a\\b", "10.0.0.200", 0},
	          {longest.c_str(), "10.0.0.201", 0},
	          {"0xab", "10.0.0.202", 0}},
	         PoolConfig::of("10.0.0.0/25"),
	         {"1 repaired=0 pool internet: lease of 0x615c62 on 10.0.0.200 outside 10.0.0.0/25 "
	          "static=-",
	          "1 repaired=0 pool internet: lease of " + longest_word +
	                  " on 10.0.0.201 outside 10.0.0.0/25 static=-",
	          "1 repaired=0 pool internet: lease of 0x30786162 on 10.0.0.202 outside "
	          "10.0.0.0/25 static=-"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		drifted(c.first, c.allocs, c.second);
		open();
		uint64_t n = 0;
		EXPECT_EQ(check(nullptr, &n), c.found);
		EXPECT_EQ(n, c.found.size());
		EXPECT_EQ(check("internet"), c.found);
		ASSERT_EQ(close(), 0);
		open(nullptr, 1);
		EXPECT_EQ(check(), c.found);
		// Repair needs a store it can change: refused, with a reason.
		Checked r;
		EXPECT_EQ(gwcore_lease_check(store, nullptr, 1, confirm_finding, report_finding, &r,
		                             &n),
		          GWCORE_LEASE_EINVAL);
		EXPECT_EQ(std::string(gwcore_lease_errmsg(store)),
		          "repairing pool internet needs it attached, which was refused: bad pool "
		          "configuration or a read-only store");
		EXPECT_EQ(r.asked, std::vector<int>{});
		ASSERT_EQ(close(), 0);
		std::remove(dir.file("l.db").c_str());
	}
}

// Leases of two pools over overlapping prefixes: an address with two owners
// is found for each of its leases, an owner with two leases of one family
// too (and only that when it holds one address in both); a static IPv6
// address inside another owner's /64 is an address with two owners.
TEST_F(Check, LeasesAgainstEachOther)
{
	open();
	gwcore_lease_pool *a = attach(PoolConfig::of("10.0.0.0/24"), "a");
	gwcore_lease_pool *b = attach(PoolConfig::of("10.0.0.0/25"), "b");
	gwcore_lease_pool *v6a = attach(PoolConfig::of("2001:db8::/56"), "v6a");
	gwcore_lease_pool *v6b = attach(PoolConfig::of("2001:db8:1::/56", "2001:db8::/120"), "v6b");
	ASSERT_EQ(alloc(a, "imsi-1", "10.0.0.5"), 0);
	ASSERT_EQ(alloc(b, "imsi-2", "10.0.0.5"), 0);
	ASSERT_EQ(alloc(a, "imsi-3", "10.0.0.9"), 0);
	ASSERT_EQ(alloc(b, "imsi-3", "10.0.0.10"), 0);
	ASSERT_EQ(alloc(a, "imsi-4", "10.0.0.20"), 0);
	ASSERT_EQ(alloc(b, "imsi-4", "10.0.0.20"), 0);
	ASSERT_EQ(alloc(a, "imsi-6", "10.0.0.30"), 0); // and an IPv6 lease: no finding
	ASSERT_EQ(alloc(v6a, "imsi-6", "::"), 0);      // 2001:db8::/64
	ASSERT_EQ(alloc(v6b, "imsi-7", "2001:db8::5", 1), 0);
	ASSERT_EQ(alloc(v6b, "imsi-8", "::"), 0); // 2001:db8:1::/64, alone
	std::vector<std::string> all = {
	        "4 repaired=0 pool a: lease of imsi-1 on 10.0.0.5 overlaps 10.0.0.5 of imsi-2 in "
	        "pool b",
	        "3 repaired=0 pool a: lease of imsi-3 on 10.0.0.9; the owner holds 10.0.0.10 in "
	        "pool "
	        "b too",
	        "3 repaired=0 pool a: lease of imsi-4 on 10.0.0.20; the owner holds 10.0.0.20 in "
	        "pool b too",
	        "4 repaired=0 pool b: lease of imsi-2 on 10.0.0.5 overlaps 10.0.0.5 of imsi-1 in "
	        "pool a",
	        "3 repaired=0 pool b: lease of imsi-3 on 10.0.0.10; the owner holds 10.0.0.9 in "
	        "pool "
	        "a too",
	        "3 repaired=0 pool b: lease of imsi-4 on 10.0.0.20; the owner holds 10.0.0.20 in "
	        "pool a too",
	        "4 repaired=0 pool v6a: lease of imsi-6 on 2001:db8::/64 overlaps 2001:db8::5 of "
	        "imsi-7 in pool v6b",
	        "4 repaired=0 pool v6b: lease of imsi-7 on 2001:db8::5 overlaps 2001:db8::/64 of "
	        "imsi-6 in pool v6a",
	};
	EXPECT_EQ(check(), all);
	EXPECT_EQ(check("b"), std::vector<std::string>(all.begin() + 3, all.begin() + 6));
	EXPECT_EQ(check("v6b"), std::vector<std::string>{all[7]});

	// Repair drops what is confirmed: the first lease of each pair goes,
	// which settles the finding of its other lease without asking.
	Checked r;
	r.drop = {GWCORE_LEASE_FINDING_TWO_OWNERS, GWCORE_LEASE_FINDING_TWO_LEASES};
	uint64_t n = 0;
	EXPECT_EQ(gwcore_lease_check(store, nullptr, 1, confirm_finding, report_finding, &r, &n),
	          0);
	EXPECT_EQ(n, all.size());
	EXPECT_EQ(r.asked, (std::vector<int>{4, 3, 3, 4}));
	std::vector<std::string> repaired;
	for (const std::string &l : all)
		repaired.push_back(l.substr(0, 11) + "1" + l.substr(12));
	EXPECT_EQ(r.reported, repaired);
	EXPECT_EQ(check(), std::vector<std::string>{});
	EXPECT_EQ(stored_leases(store, "a"),
	          (std::map<std::string, std::string>{{"imsi-6", "10.0.0.30"}}));
	EXPECT_EQ(stored_leases(store, "b"),
	          (std::map<std::string, std::string>{{"imsi-2", "10.0.0.5"},
	                                              {"imsi-3", "10.0.0.10"},
	                                              {"imsi-4", "10.0.0.20"}}));
	EXPECT_EQ(stored_leases(store, "v6b"),
	          (std::map<std::string, std::string>{{"imsi-7", "2001:db8::5 static"},
	                                              {"imsi-8", "2001:db8:1::"}}));
	for (auto [p, name] : {std::pair{a, "a"}, {b, "b"}, {v6a, "v6a"}, {v6b, "v6b"}})
		EXPECT_EQ(pool_agrees(store, p, name), "") << name;
}

int confirm_stop(const gwcore_lease_finding *, void *)
{
	return -3;
}

int report_stop(const gwcore_lease_finding *f, void *ctx)
{
	report_finding(f, ctx);
	return -4;
}

// A negative answer of confirm or of report stops the check with it; what
// was repaired before stays repaired, nothing after is.
TEST_F(Check, StopsWhereConfirmOrReportSays)
{
	drifted(PoolConfig::of("10.0.0.0/24"),
	        {{"imsi-1", "10.0.0.200", 0}, {"imsi-2", "10.0.0.201", 0}},
	        PoolConfig::of("10.0.0.0/25"));
	open();
	Checked c;
	uint64_t n = 9;
	EXPECT_EQ(gwcore_lease_check(store, nullptr, 1, confirm_stop, report_finding, &c, &n), -3);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(c.reported, std::vector<std::string>{});
	EXPECT_EQ(stored_leases(store).size(), 2u);
	// Dropped by the first finding's confirmation, then stopped by its report.
	Checked r;
	EXPECT_EQ(gwcore_lease_check(store, nullptr, 1, confirm_yes, report_stop, &r, &n), -4);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(r.reported, std::vector<std::string>{
	                              "1 repaired=1 pool internet: lease of imsi-1 on 10.0.0.200 "
	                              "outside 10.0.0.0/25 static=-"});
	EXPECT_EQ(stored_leases(store),
	          (std::map<std::string, std::string>{{"imsi-2", "10.0.0.201"}}));
}

// A lease the pool attached through this handle could not restore for a
// cause the definition alone does not show (an address listed three times
// in the blacklist takes two more members off the end of the prefix) is
// found as kept unrestorable, with the pool's reason; a reader, which has
// no pool attached, finds only what the definition shows.
TEST_F(Check, AKeptUnrestoredLeaseOfTheAttachedPool)
{
	open();
	gwcore_lease_pool *p = attach(PoolConfig::of("10.0.0.0/28"));
	ASSERT_EQ(alloc(p, "imsi-1", "10.0.0.15"), 0);
	ASSERT_EQ(alloc(p, "imsi-2", "10.0.0.4"), 0);
	ASSERT_EQ(close(), 0);
	open();
	PoolConfig again =
	        PoolConfig::of("10.0.0.0/28", "", 0, {"10.0.0.3", "10.0.0.3", "10.0.0.3"});
	again.keep = 1;
	p = attach(again);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(gwcore_lease_unrestored_count(p), 1u);
	EXPECT_EQ(check(), std::vector<std::string>{
	                           "8 repaired=0 pool internet: lease of imsi-1 on 10.0.0.15 kept, "
	                           "not restorable: the pool gave another address or refused it"});
	ASSERT_EQ(close(), 0);
	open(nullptr, 1);
	EXPECT_EQ(check(), std::vector<std::string>{});
}

// Within one /64: the /64s of two pools' dynamic leases hold the same
// addresses, and each static address inside them overlaps both; two
// static addresses of that /64 do not overlap each other.
TEST_F(Check, OneSlash64HeldByManyOwners)
{
	open();
	gwcore_lease_pool *v6a = attach(PoolConfig::of("2001:db8::/56"), "v6a");
	gwcore_lease_pool *v6b = attach(PoolConfig::of("2001:db8:1::/56", "2001:db8::/120"), "v6b");
	gwcore_lease_pool *v6c = attach(PoolConfig::of("2001:db8::/60"), "v6c");
	ASSERT_EQ(alloc(v6a, "imsi-6", "::"), 0); // 2001:db8::/64
	ASSERT_EQ(alloc(v6b, "imsi-7", "2001:db8::5", 1), 0);
	ASSERT_EQ(alloc(v6b, "imsi-10", "2001:db8::6", 1), 0);
	ASSERT_EQ(alloc(v6c, "imsi-9", "::"), 0); // 2001:db8::/64 too
	const std::string s6 = "4 repaired=0 pool v6a: lease of imsi-6 on 2001:db8::/64 overlaps ";
	const std::string s7 = "4 repaired=0 pool v6b: lease of imsi-7 on 2001:db8::5 overlaps ";
	const std::string s10 = "4 repaired=0 pool v6b: lease of imsi-10 on 2001:db8::6 overlaps ";
	const std::string s9 = "4 repaired=0 pool v6c: lease of imsi-9 on 2001:db8::/64 overlaps ";
	std::vector<std::string> all = {
	        s6 + "2001:db8::5 of imsi-7 in pool v6b",
	        s6 + "2001:db8::6 of imsi-10 in pool v6b",
	        s6 + "2001:db8::/64 of imsi-9 in pool v6c",
	        s7 + "2001:db8::/64 of imsi-6 in pool v6a",
	        s7 + "2001:db8::/64 of imsi-9 in pool v6c",
	        s10 + "2001:db8::/64 of imsi-6 in pool v6a",
	        s10 + "2001:db8::/64 of imsi-9 in pool v6c",
	        s9 + "2001:db8::/64 of imsi-6 in pool v6a",
	        s9 + "2001:db8::5 of imsi-7 in pool v6b",
	        s9 + "2001:db8::6 of imsi-10 in pool v6b",
	};
	EXPECT_EQ(check(), all);
	// Dropping imsi-6, then imsi-7 and imsi-10 for their finding against
	// imsi-9, settles every other finding.
	Checked r;
	r.drop = {GWCORE_LEASE_FINDING_TWO_OWNERS};
	EXPECT_EQ(
	        gwcore_lease_check(store, nullptr, 1, confirm_finding, report_finding, &r, nullptr),
	        0);
	EXPECT_EQ(r.asked.size(), 3u);
	EXPECT_EQ(check(), std::vector<std::string>{});
	EXPECT_EQ(stored_leases(store),
	          (std::map<std::string, std::string>{{"imsi-9", "2001:db8::"}}));
}

// An expired lease not reclaimed (no tick ran) is found, by the store's
// clock; repair reclaims it, drops the findings confirmed and reports the
// rest, which a second check finds again.
TEST_F(Check, RepairReclaimsDropsWhatIsConfirmedAndKeepsTheRest)
{
	// Leases outside the prefix and on a blacklisted address, kept.
	drifted(PoolConfig::of("10.0.0.0/24"),
	        {{"imsi-1", "10.0.0.7", 0}, {"imsi-2", "10.0.0.200", 0}},
	        PoolConfig::of("10.0.0.0/25", "", 0, {"10.0.0.7"}));
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.clock_us = test_clock;
	ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
	PoolConfig cfg = PoolConfig::of("10.0.0.0/25", "", 0, {"10.0.0.7"});
	cfg.keep = 1;
	gwcore_lease_pool_config c = cfg.c();
	c.name = "internet";
	c.lifetime_s = 60;
	gwcore_lease_pool *p = nullptr;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &p), 0) << gwcore_lease_errmsg(store);
	ASSERT_EQ(alloc(p, "imsi-3", "0.0.0.0"), 0);
	ASSERT_EQ(alloc(p, "imsi-4", "0.0.0.0"), 0);
	test_now += 50 * 1000000;
	ASSERT_EQ(gwcore_lease_renew(p, "imsi-4", 6, nullptr), 0);
	// Past the end of imsi-3's lease (and of the kept ones, bounded by the
	// lifetime at attach), not of imsi-4's renewed one.
	test_now += 11 * 1000000;
	uint64_t seq = gwcore_lease_last_seq(store);
	std::vector<std::string> found = check();
	std::vector<std::string> want = {
	        "7 repaired=0 pool internet: lease of imsi-3 on 10.0.0.2 expired at "
	        "2026-01-01T00:01:00Z, not reclaimed",
	        "2 repaired=0 pool internet: lease of imsi-1 on 10.0.0.7 blacklisted (10.0.0.7)",
	        "7 repaired=0 pool internet: lease of imsi-1 on 10.0.0.7 expired at "
	        "2026-01-01T00:01:00Z, not reclaimed",
	        "1 repaired=0 pool internet: lease of imsi-2 on 10.0.0.200 outside 10.0.0.0/25 "
	        "static=-",
	        "7 repaired=0 pool internet: lease of imsi-2 on 10.0.0.200 expired at "
	        "2026-01-01T00:01:00Z, not reclaimed",
	};
	EXPECT_EQ(found, want);
	EXPECT_EQ(gwcore_lease_last_seq(store), seq); // the check changed nothing

	// The expired leases go first, without asking; what is confirmed is
	// dropped, the rest reported unrepaired.
	Checked r;
	r.drop = {OUTSIDE};
	uint64_t n = 0;
	EXPECT_EQ(gwcore_lease_check(store, nullptr, 1, confirm_finding, report_finding, &r, &n),
	          0);
	EXPECT_EQ(n, 5u);
	EXPECT_EQ(r.asked, std::vector<int>{}); // every one of them expired: reclaimed
	for (std::string &l : want)
		l[11] = '1';
	EXPECT_EQ(r.reported, want);
	EXPECT_EQ(stored_leases(store),
	          (std::map<std::string, std::string>{{"imsi-4", "10.0.0.3"}}));
	EXPECT_EQ(pool_agrees(store, p, "internet"), "");
	EXPECT_EQ(check(), std::vector<std::string>{});
}

// Repair asks about each finding but an expired lease, drops what is
// confirmed (released as by gwcore_lease_release()) and leaves the rest,
// which a second check finds again, also after a reopen.
TEST_F(Check, RepairDropsOnlyWhatIsConfirmed)
{
	drifted(PoolConfig::of("10.0.0.0/24"),
	        {{"imsi-1", "10.0.0.7", 0}, {"imsi-2", "10.0.0.200", 0}, {"imsi-3", "10.0.0.9", 0}},
	        PoolConfig::of("10.0.0.0/25", "", 0, {"10.0.0.7"}));
	open();
	uint64_t seq = gwcore_lease_last_seq(store);
	Checked r;
	r.drop = {OUTSIDE};
	uint64_t n = 0;
	// Not attached through this handle: repair attaches it by its definition.
	EXPECT_EQ(gwcore_lease_check(store, "internet", 1, confirm_finding, report_finding, &r, &n),
	          0);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(r.asked, (std::vector<int>{BLACKLISTED, OUTSIDE}));
	EXPECT_EQ(r.reported,
	          (std::vector<std::string>{
	                  "2 repaired=0 pool internet: lease of imsi-1 on 10.0.0.7 blacklisted "
	                  "(10.0.0.7)",
	                  "1 repaired=1 pool internet: lease of imsi-2 on 10.0.0.200 outside "
	                  "10.0.0.0/25 static=-"}));
	EXPECT_EQ(gwcore_lease_last_seq(store), seq + 1); // one release
	gwcore_lease_pool *p = nullptr;
	EXPECT_EQ(gwcore_lease_attach_recorded(store, "internet", &p), GWCORE_LEASE_EBUSY);
	std::vector<std::string> left = {
	        "2 repaired=0 pool internet: lease of imsi-1 on 10.0.0.7 blacklisted (10.0.0.7)"};
	EXPECT_EQ(check(), left);
	ASSERT_EQ(close(), 0);
	open();
	EXPECT_EQ(check(), left);
	EXPECT_EQ(stored_leases(store), (std::map<std::string, std::string>{
	                                        {"imsi-1", "10.0.0.7"}, {"imsi-3", "10.0.0.9"}}));
	// A pool the store does not record, a bad name.
	EXPECT_EQ(gwcore_lease_check(store, "nothing", 0, nullptr, nullptr, nullptr, &n),
	          GWCORE_LEASE_ENOENT);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(gwcore_lease_check(store, "bad name", 0, nullptr, nullptr, nullptr, &n),
	          GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_check(nullptr, nullptr, 0, nullptr, nullptr, nullptr, &n),
	          GWCORE_LEASE_EINVAL);
}

class Metrics : public StoreTools
{
      protected:
	std::string text()
	{
		size_t needed = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, nullptr, 0, &needed), 0);
		std::vector<char> buf(needed + 1);
		size_t again = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, buf.data(), buf.size(), &again), 0);
		EXPECT_EQ(again, needed);
		EXPECT_EQ(std::strlen(buf.data()), needed);
		return std::string(buf.data(), needed);
	}
	std::string file_of(const std::string &t)
	{
		std::string path = dir.file("metrics" + std::to_string(++files) + ".txt");
		FILE *f = fopen(path.c_str(), "w");
		EXPECT_NE(f, nullptr);
		if (f) {
			fwrite(t.data(), 1, t.size(), f);
			fclose(f);
		}
		return path;
	}
	int files = 0;
};

// Every sample as python's parser reads it: "NAME{LABEL=VALUE,...} VALUE" with
// the labels in name order and the value with six decimals, sorted.
const char reader[] =
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "text = open(sys.argv[1], encoding='utf-8', newline='').read()\n"
        "out = []\n"
        "for f in text_string_to_metric_families(text):\n"
        "    for s in f.samples:\n"
        "        labels = ','.join('%s=%s' % (k, s.labels[k]) for k in sorted(s.labels))\n"
        "        out.append('%s %s{%s} %.6f' % (f.type, s.name, labels, s.value))\n"
        "print('\\n'.join(sorted(out)))\n";

std::string seconds6(int64_t us)
{
	char b[40];
	snprintf(b, sizeof(b), "%lld.%06lld", static_cast<long long>(us / 1000000),
	         static_cast<long long>(us % 1000000));
	return b;
}

int oldest_of(const gwcore_lease *l, void *ctx)
{
	auto *m = static_cast<std::map<std::string, int64_t> *>(ctx);
	int64_t &o = (*m)[l->pool];
	if (!l->held && (!o || l->taken_us < o))
		o = l->taken_us;
	return 0;
}

// The text of a store with two pools (one of them named with the characters
// a label must escape) is accepted by promtool and read back by an
// independent parser to the exact figures of the store.
TEST_F(Metrics, ReadBackExactlyByTwoParsers)
{
	ASSERT_EQ(access(GWCORE_PROMTOOL, X_OK), 0)
	        << "promtool (Debian's prometheus package) is needed: sh scripts/setup.sh";
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.create = 1;
	o.clock_us = test_clock;
	ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
	PoolConfig ca = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
	ca.name = "internet";
	gwcore_lease_pool_config c = ca.c();
	c.lifetime_s = 60;
	c.hold_down_s = 30;
	gwcore_lease_pool *a = nullptr, *b = nullptr;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &a), 0);
	PoolConfig cb = PoolConfig::of("2001:db8::/56");
	cb.name = "we\"ird\\pool";
	c = cb.c();
	c.lifetime_s = 10;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &b), 0);
	ASSERT_EQ(alloc(a, "imsi-1", "0.0.0.0"), 0);
	ASSERT_EQ(alloc(a, "imsi-2", "0.0.0.0"), 0);
	ASSERT_EQ(alloc(a, "imsi-3", "10.1.0.3", 1), 0);
	ASSERT_EQ(alloc(a, "imsi-4", "0.0.0.0"), 0);
	ASSERT_EQ(gwcore_lease_release(a, "imsi-4", 6, nullptr), 0); // held down
	ASSERT_EQ(alloc(b, "imsi-9", "::"), 0);
	test_now += 50 * 1000000;
	ASSERT_EQ(gwcore_lease_renew(a, "imsi-2", 6, nullptr), 0);
	ASSERT_EQ(alloc(b, "imsi-8", "::"), 0);
	ASSERT_EQ(alloc(b, "imsi-8", "::"), 0); // renewed by allocating again
	uint64_t reclaimed = 0;
	ASSERT_EQ(gwcore_lease_reclaim(b, &reclaimed), 0); // imsi-9's lease
	ASSERT_EQ(reclaimed, 1u);
	// The leases of imsi-1, imsi-3 (ended at +60) and imsi-8 (at +60)
	// expired, not reclaimed.
	test_now += 11 * 1000000;
	std::map<std::string, int64_t> oldest;
	ASSERT_EQ(gwcore_lease_foreach(store, nullptr, oldest_of, &oldest), 0);
	ASSERT_EQ(oldest.size(), 2u);
	int64_t first = std::min(oldest["internet"], oldest["we\"ird\\pool"]);

	std::string t = text();
	std::string path = file_of(t);
	ProgramResult p = run_program(
	        "/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", GWCORE_PROMTOOL, path});
	EXPECT_EQ(p.exit_status, 0) << p.out << p.err;
	EXPECT_EQ(p.out + p.err, "");

	ProgramResult py = run_program(GWCORE_PYTHON3, {"-c", reader, path});
	ASSERT_EQ(py.exit_status, 0) << py.err;
	const std::string A = "pool=internet", B = "pool=we\"ird\\pool";
	std::vector<std::string> want = {
	        "counter gwcore_lease_batches_total{} 10.000000",
	        "counter gwcore_lease_changes_total{} 10.000000",
	        "counter gwcore_lease_compactions_total{} 0.000000",
	        "counter gwcore_lease_pool_reclaimed_total{" + A + "} 0.000000",
	        "counter gwcore_lease_pool_reclaimed_total{" + B + "} 1.000000",
	        "counter gwcore_lease_pool_renewed_total{" + A + "} 1.000000",
	        "counter gwcore_lease_pool_renewed_total{" + B + "} 1.000000",
	        "counter gwcore_lease_reclaimed_total{} 1.000000",
	        "counter gwcore_lease_renewed_total{} 2.000000",
	        "gauge gwcore_lease_expired{} 3.000000",
	        "gauge gwcore_lease_held{} 1.000000",
	        "gauge gwcore_lease_log_changes{} 10.000000",
	        "gauge gwcore_lease_oldest_lease_timestamp_seconds{} " + seconds6(first),
	        "gauge gwcore_lease_pool_expired{" + A + "} 2.000000",
	        "gauge gwcore_lease_pool_expired{" + B + "} 1.000000",
	        "gauge gwcore_lease_pool_held{" + A + "} 1.000000",
	        "gauge gwcore_lease_pool_held{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_hold_down_seconds{" + A + "} 30.000000",
	        "gauge gwcore_lease_pool_hold_down_seconds{" + B + "} 0.000000",
	        "gauge gwcore_lease_pool_leases{kind=dynamic," + A + "} 2.000000",
	        "gauge gwcore_lease_pool_leases{kind=dynamic," + B + "} 1.000000",
	        "gauge gwcore_lease_pool_leases{kind=static," + A + "} 1.000000",
	        "gauge gwcore_lease_pool_leases{kind=static," + B + "} 0.000000",
	        "gauge gwcore_lease_pool_lifetime_seconds{" + A + "} 60.000000",
	        "gauge gwcore_lease_pool_lifetime_seconds{" + B + "} 10.000000",
	        "gauge gwcore_lease_pool_oldest_lease_timestamp_seconds{" + A + "} " +
	                seconds6(oldest["internet"]),
	        "gauge gwcore_lease_pool_oldest_lease_timestamp_seconds{" + B + "} " +
	                seconds6(oldest["we\"ird\\pool"]),
	};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(split_lines(py.out), want) << t;
	// A SQLite store is no node: none of a node's figures.
	EXPECT_EQ(t.find("gwcore_lease_node_"), std::string::npos);
}

// As snprintf(): a buffer too short holds the text's first bytes and a NUL,
// and the needed length is the whole text's, whatever the buffer.
TEST_F(Metrics, ACutBufferGivesTheLengthNeeded)
{
	open();
	gwcore_lease_pool *a = attach(PoolConfig::of("10.0.0.0/24"), "internet");
	ASSERT_EQ(alloc(a, "imsi-1", "0.0.0.0"), 0);
	std::string whole = text();
	ASSERT_GT(whole.size(), 100u);
	for (size_t len : {size_t(1), size_t(2), size_t(100), whole.size(), whole.size() + 1}) {
		SCOPED_TRACE(len);
		std::vector<char> buf(len + 8, 'x');
		size_t needed = 0;
		EXPECT_EQ(gwcore_lease_format_metrics(store, buf.data(), len, &needed), 0);
		EXPECT_EQ(needed, whole.size());
		size_t kept = std::min(len - 1, whole.size());
		EXPECT_EQ(std::string(buf.data(), kept), whole.substr(0, kept));
		EXPECT_EQ(buf[kept], '\0');
		EXPECT_EQ(buf[len], 'x'); // not a byte past the buffer
	}
	size_t needed = 7;
	EXPECT_EQ(gwcore_lease_format_metrics(store, nullptr, 5, &needed), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(needed, 0u);
	EXPECT_EQ(gwcore_lease_format_metrics(nullptr, nullptr, 0, &needed), GWCORE_LEASE_EINVAL);
}

} // namespace
