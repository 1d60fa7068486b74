// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The fixture of the tests of leases that end on the SQLite store
// (lifetime_test.cpp, lifetime_fault_test.cpp): a store on a clock of the
// test's own (a counter it advances), its rows read back from the file by a
// connection of the test's own, and the members its pool holds.
#ifndef GW_TEST_LEASE_LIFETIME_FIXTURE_H
#define GW_TEST_LEASE_LIFETIME_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "pool_check.h"
#include "sqlite_fault.h"

// The test's wall clock, in microseconds since 1970.
struct TestClock {
	int64_t now = 1800000000LL * 1000000;
};

inline int64_t test_clock(void *ctx)
{
	return static_cast<TestClock *>(ctx)->now;
}

inline constexpr int64_t sec = 1000000;

std::vector<std::string> listed(gwcore_lease_store *store, int64_t base);

// The lease records of the file as "owner address end held", by owner, read
// through a read-only store of the test's own (its own connection to the
// file: what is committed); the end relative to base, in seconds ("-" for
// none).
inline std::vector<std::string> disk_rows(const std::string &file, int64_t base)
{
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.read_only = 1;
	gwcore_lease_store *reader = nullptr;
	if (gwcore_lease_open(&reader, ("sqlite:" + file).c_str(), &o) != 0)
		return {"cannot open"};
	std::vector<std::string> out = listed(reader, base);
	gwcore_lease_close(reader);
	return out;
}

// Every record of the store as "owner address end held", as foreach gives
// them, by owner.
// An end relative to base in seconds, its microseconds beyond a whole one
// added ("-" for none).
inline std::string end_text(int64_t end, int64_t base)
{
	if (!end)
		return "-";
	std::string e = std::to_string((end - base) / sec);
	if ((end - base) % sec)
		e += "+" + std::to_string((end - base) % sec) + "us";
	return e;
}

inline std::vector<std::string> listed(gwcore_lease_store *store, int64_t base)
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
		                         end_text(l->expires_us, w->base) + " " +
		                         std::to_string(l->held));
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
inline std::vector<std::string> members_in_use(gwcore_lease_pool *pool)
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

inline std::vector<std::string> recorded_addrs(gwcore_lease_store *store)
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
		ASSERT_EQ(gwcore::lease_detail::sqlite_fault_arm({}), 0);
		path = dir.file("l.db");
		uri = "sqlite:" + path;
		t0 = clock.now;
	}
	void TearDown() override
	{
		if (store)
			(void)gwcore_lease_close(store);
		ASSERT_EQ(gwcore::lease_detail::sqlite_fault_arm({}), 0);
	}
	void open(int durability = GWCORE_LEASE_SYNC)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.busy_timeout_ms = 200;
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

#endif
