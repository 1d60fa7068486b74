/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 */
/*
 * Lookups against a plain walk of the pool's own chains, on random pools
 * with blacklists, skip flags, prefixes with host bits set and static parts
 * (of either family, inside the dynamic prefix too), with members in use of
 * both kinds, for every key around the pool: ippool_getip(), ippool_getip4(),
 * ippool_getip6() and the member a named request is handed must be what the
 * chain walk finds. The same after a chain is changed from outside.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>

#include "log_capture.h"
#include "pool_helpers.h"

namespace
{

bool is_v6_len(uint8_t len)
{
	return len == 8 || len == 16;
}

/* Equal over the shorter length; never across families. */
bool matches(const struct in46_addr &m, const struct in46_addr &key)
{
	if ((m.len == 4 && is_v6_len(key.len)) || (key.len == 4 && is_v6_len(m.len)))
		return false;
	size_t n = m.len < key.len ? m.len : key.len;
	return memcmp(&m.v6, &key.v6, n) == 0;
}

/* The first member of key's chain that matches, walked plainly. */
struct ippool_member *chain_walk(const struct ippool *pool, const struct in46_addr &key,
                                 bool only64 = false)
{
	for (struct ippool_member *m = pool->buckets[ippool_hash(&key) & pool->bucketmask]; m;
	     m = m->hashnext) {
		if (only64 ? m->addr.len == 8 && memcmp(&m->addr.v6, &key.v6, 8) == 0
		           : matches(m->addr, key))
			return m;
	}
	return nullptr;
}

/* What a lookup must find: the key's chain; a full IPv6 address then its /64's. */
struct ippool_member *reference_find(const struct ippool *pool, const struct in46_addr &key)
{
	if (key.len != 16)
		return chain_walk(pool, key);
	if (pool->statnet.len == 16) {
		if (struct ippool_member *m = chain_walk(pool, key))
			return m;
	}
	struct in46_addr k64 = key;
	k64.len = 8;
	return chain_walk(pool, k64, true);
}

struct in46_addr v4(uint32_t host)
{
	struct in46_addr a = {};
	a.len = 4;
	a.v4.s_addr = htonl(host);
	return a;
}

/* 2001:db8:0:<hi>:<lo>::1-style address: the /64 number n under 2001:db8::/32, interface iface. */
struct in46_addr v6(uint64_t n, uint64_t iface)
{
	struct in46_addr a = {};
	a.len = 16;
	uint64_t hi = 0x20010db800000000ull | (n & 0xffffffffull);
	for (int i = 0; i < 8; i++) {
		a.v6.s6_addr[i] = (uint8_t)(hi >> (56 - 8 * i));
		a.v6.s6_addr[8 + i] = (uint8_t)(iface >> (56 - 8 * i));
	}
	return a;
}

/* One random pool, with the numbers its keys are drawn around. */
struct RandomPool {
	struct ippool *pool = nullptr;
	bool six = false;
	uint64_t dynfirst = 0; /* IPv4 host number or /64 number of the prefix as written */
	int dynbits = 0;
	uint64_t statfirst = 0;
	int statbits = 0;
	bool stat_v6 = false;
	bool has_stat = false;
	std::string text;
};

RandomPool make_pool(std::mt19937_64 &rng)
{
	RandomPool r;
	auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
	r.six = pick(2);
	r.dynbits = 1 + (int)pick(9);
	/* Host bits set now and then: the members start at the address as written. */
	r.dynfirst = (pick(3) == 0 ? pick(1u << r.dynbits) : 0) + (r.six ? 0x100 : 0x0a000000);
	int flags = (int)pick(4);
	struct in46_prefix dyn = {};
	if (r.six) {
		dyn.addr = v6(r.dynfirst, pick(2) ? 0 : rng());
		dyn.prefixlen = (uint8_t)(64 - r.dynbits);
	} else {
		dyn.addr = v4((uint32_t)r.dynfirst);
		dyn.prefixlen = (uint8_t)(32 - r.dynbits);
	}

	/* Blacklist: inside (twice now and then), at the edges, outside, the other family. */
	std::vector<struct in46_prefix> bl;
	size_t nbl = pick(3) == 0 ? 0 : pick((1u << r.dynbits) / 2 + 2);
	for (size_t i = 0; i < nbl; i++) {
		struct in46_prefix e = {};
		uint64_t off =
		        pick(4) == 0 ? pick(3) + (1u << r.dynbits) - 2 : pick(1u << r.dynbits);
		bool other = pick(8) == 0;
		if (r.six != other)
			e.addr = v6(r.dynfirst + off, rng());
		else
			e.addr = v4((uint32_t)(r.dynfirst + off));
		e.prefixlen = e.addr.len == 4 ? 32 : 128;
		bl.push_back(e);
		if (pick(6) == 0)
			bl.push_back(e);
	}

	/* Static range: none, of either family, inside the dynamic prefix or beside it. */
	struct in46_prefix stat = {};
	r.has_stat = pick(3) != 0;
	if (r.has_stat) {
		r.stat_v6 = pick(2);
		r.statbits = (int)pick(6);
		bool inside = pick(2);
		if (r.stat_v6) {
			r.statfirst = inside && r.six ? r.dynfirst : 0x9000;
			stat.addr = v6(r.statfirst, 0);
			stat.prefixlen = (uint8_t)(128 - r.statbits);
		} else {
			r.statfirst = inside && !r.six
			                      ? r.dynfirst & ~(uint64_t)((1u << r.statbits) - 1)
			                      : 0xac100000;
			stat.addr = v4((uint32_t)r.statfirst);
			stat.prefixlen = (uint8_t)(32 - r.statbits);
		}
	}
	r.text = std::string(r.six ? "IPv6" : "IPv4") + " /" + std::to_string(dyn.prefixlen) +
	         " from " + ntoa(dyn.addr) + " flags " + std::to_string(flags) + ", " +
	         std::to_string(bl.size()) + " blacklisted" +
	         (r.has_stat ? ", static " + ntoa(stat.addr) + "/" + std::to_string(stat.prefixlen)
	                     : std::string());
	if (ippool_new(&r.pool, &dyn, r.has_stat ? &stat : nullptr, flags, bl.data(), bl.size()) !=
	    0) {
		ippool_free(r.pool);
		r.pool = nullptr;
	}
	return r;
}

/* Every key around the pool: the dynamic prefix and past it, the static range, the other family. */
std::vector<struct in46_addr> keys_of(const RandomPool &r, std::mt19937_64 &rng)
{
	std::vector<struct in46_addr> keys;
	const uint64_t span = (uint64_t)1 << r.dynbits;
	for (uint64_t off = 0; off < 2 * span + 4; off++) {
		uint64_t n = r.dynfirst - 2 + off;
		if (r.six) {
			keys.push_back(v6(n, rng()));
			struct in46_addr k64 = v6(n, 0);
			k64.len = 8;
			keys.push_back(k64);
			keys.push_back(v4((uint32_t)(0x0a000000 + off)));
		} else {
			keys.push_back(v4((uint32_t)n));
			keys.push_back(v6(n, rng()));
		}
	}
	if (r.has_stat) {
		for (uint64_t off = 0; off < ((uint64_t)1 << r.statbits) + 2; off++)
			keys.push_back(r.stat_v6 ? v6(r.statfirst, off)
			                         : v4((uint32_t)(r.statfirst + off)));
	}
	keys.push_back(v4(0));
	keys.push_back(v4(0xffffffff));
	return keys;
}

/* Static requests for part of the static range, dynamic ones named and not, so both kinds are in
 * use. */
void occupy(const RandomPool &r, std::mt19937_64 &rng, const std::vector<struct in46_addr> &keys)
{
	struct ippool_member *m;
	for (size_t i = 0; i < keys.size() / 3; i++) {
		const struct in46_addr &k = keys[rng() % keys.size()];
		if (k.len == 8)
			continue;
		(void)ippool_newip(r.pool, &m, &k, (int)(rng() % 2));
	}
	/* Some back, so the free lists are out of slot order. */
	for (uint32_t i = 0; i < r.pool->listsize; i++) {
		if (r.pool->members[i].inuse && rng() % 3 == 0)
			(void)ippool_freeip(r.pool, &r.pool->members[i]);
	}
}

/* Every key: each lookup entry against the chain walk. */
void expect_lookups_match(const RandomPool &r, const std::vector<struct in46_addr> &keys)
{
	for (const struct in46_addr &k : keys) {
		SCOPED_TRACE(r.text + ": key " + ntoa(k) + " len " + std::to_string(k.len));
		struct ippool_member *want = reference_find(r.pool, k);
		struct ippool_member *got = &r.pool->members[0];
		EXPECT_EQ(ippool_getip(r.pool, &got, &k), want ? 0 : -1);
		EXPECT_EQ(got, want);
		if (k.len == 4) {
			EXPECT_EQ(ippool_getip4(r.pool, k.v4), want);
		}
		if (k.len == 16) {
			EXPECT_EQ(ippool_getip6(r.pool, &k.v6), want);
		}
	}
}

/*
 * A named request gets what the chain walk finds: a dynamic request the
 * member found when it is free (else the head of the free list), a static
 * one the member found, or -204 when that member is in use.
 */
void expect_named_requests_match(const RandomPool &r, const std::vector<struct in46_addr> &keys)
{
	for (const struct in46_addr &k : keys) {
		if (k.len == 8 || (k.len == 4 && k.v4.s_addr == 0))
			continue;
		for (int wantstatic = 0; wantstatic < 2; wantstatic++) {
			SCOPED_TRACE(r.text + ": key " + ntoa(k) + " wantstatic " +
			             std::to_string(wantstatic));
			struct ippool_member *found = reference_find(r.pool, k);
			const bool found_free = found && !found->inuse;
			struct ippool_member *head = r.pool->firstdyn;
			struct ippool_member *m = nullptr;
			int rc = ippool_newip(r.pool, &m, &k, wantstatic);
			/* Past the range checks, a static request is decided by the member found.
			 */
			if (wantstatic && found && (rc == 0 || rc == -204)) {
				EXPECT_EQ(rc, found_free ? 0 : -204);
			} else if (!wantstatic && rc == 0) {
				EXPECT_EQ(m, found_free ? found : head);
			}
			if (rc != 0)
				continue;
			if (wantstatic && found) {
				EXPECT_EQ(m, found);
			}
			EXPECT_EQ(ippool_freeip(r.pool, m), 0);
		}
	}
}

TEST(PoolLookups, MatchTheChainWalkOnRandomPools)
{
	std::mt19937_64 rng(0x5eed1e55);
	int built = 0;
	for (int round = 0; round < 300; round++) {
		LogCapture log;
		RandomPool r = make_pool(rng);
		if (!r.pool)
			continue;
		built++;
		std::vector<struct in46_addr> keys = keys_of(r, rng);
		expect_lookups_match(r, keys);
		occupy(r, rng, keys);
		expect_lookups_match(r, keys);
		expect_named_requests_match(r, keys);
		expect_lookups_match(r, keys);
		ippool_free(r.pool);
		if (::testing::Test::HasFailure())
			break;
	}
	/* Most draws make a pool; a broken generator would leave the checks above idle. */
	EXPECT_GT(built, 200);
}

/*
 * A chain changed from outside: a dynamic member taken out of its chain is
 * no longer found, one filed again is; a foreign member filed under an
 * address no dynamic member has is found.
 */
TEST(PoolLookups, FollowChainsChangedFromOutside)
{
	struct in46_prefix dyn = pfx("10.0.0.0/24");
	struct in46_prefix stat = pfx("10.1.0.0/30");
	struct ippool *pool = nullptr;
	LogCapture log;

	ASSERT_EQ(ippool_new(&pool, &dyn, &stat, 0, nullptr, 0), 0);
	struct ippool_member *m5 = &pool->members[5];
	struct in46_addr a5 = m5->addr;
	ASSERT_EQ(ippool_getip4(pool, a5.v4), m5);

	ASSERT_EQ(ippool_hashdel(pool, m5), 0);
	struct ippool_member *got = m5;
	EXPECT_EQ(ippool_getip(pool, &got, &a5), -1);
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(ippool_getip4(pool, a5.v4), nullptr);
	/* A named request for it is served from the head of the free list. */
	struct ippool_member *m = nullptr;
	ASSERT_EQ(ippool_newip(pool, &m, &a5, 0), 0);
	EXPECT_EQ(m, &pool->members[0]);
	ASSERT_EQ(ippool_freeip(pool, m), 0);

	m5->hashnext = nullptr;
	ippool_hashadd(pool, m5);
	EXPECT_EQ(ippool_getip4(pool, a5.v4), m5);

	/* A static slot filed by hand under 10.0.7.7, outside the dynamic prefix. */
	struct ippool_member *s = &pool->members[256];
	s->addr = ip("10.0.7.7");
	ippool_hashadd(pool, s);
	EXPECT_EQ(ippool_getip4(pool, s->addr.v4), s);
	EXPECT_EQ(log.text(), "");
	ASSERT_EQ(ippool_hashdel(pool, s), 0);
	ippool_free(pool);
}

} // namespace
