// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* Handing out and taking back single members. */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

namespace
{

class PoolAlloc : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		ippool_free(pool);
	}

	void build(const char *dyn, const char *stat, int flags = 0)
	{
		struct in46_prefix d = dyn ? pfx(dyn) : in46_prefix{};
		struct in46_prefix s = stat ? pfx(stat) : in46_prefix{};

		ASSERT_EQ(ippool_new(&pool, dyn ? &d : nullptr, stat ? &s : nullptr, flags, nullptr,
		                     0),
		          0);
	}

	/* rc of one request; on success the member's address text in got. */
	int take(const struct in46_addr &req, int wantstatic = 0,
	         struct ippool_member **out = nullptr)
	{
		struct ippool_member *m = nullptr;
		int rc = ippool_newip(pool, &m, &req, wantstatic);

		got = rc == 0 && m ? ntoa(m->addr) : "";
		if (out)
			*out = m;
		return rc;
	}

	struct ippool_member *find(const char *text)
	{
		struct in46_addr a = ip(text);
		struct ippool_member *m = nullptr;

		ippool_getip(pool, &m, &a);
		return m;
	}

	size_t longest_chain() const
	{
		size_t longest = 0;
		for (uint32_t b = 0; b < pool->bucketcount; b++) {
			size_t n = 0;
			for (const struct ippool_member *m = pool->buckets[b]; m; m = m->hashnext)
				n++;
			longest = std::max(longest, n);
		}
		return longest;
	}

	LogCapture log;
	struct ippool *pool = nullptr;
	std::string got;
};

TEST_F(PoolAlloc, HandsOutInOrderUntilExhausted)
{
	build("192.168.23.0/24", nullptr);
	struct in46_addr any = ip("0.0.0.0");

	for (int i = 0; i < 256; i++) {
		ASSERT_EQ(take(any), 0);
		ASSERT_EQ(got, "192.168.23." + std::to_string(i));
	}
	EXPECT_EQ(take(any), -211);
	EXPECT_EQ(log.text(), "No more IP addresses available\n");
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, ReleasedMembersComeBackInReleaseOrder)
{
	build("192.168.23.0/24", nullptr);
	struct in46_addr any = ip("0.0.0.0");
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(take(any), 0);

	struct ippool_member *five = find("192.168.23.5");
	struct ippool_member *three = find("192.168.23.3");
	ASSERT_TRUE(five && three);
	int cookie;
	five->userdata = &cookie;
	ASSERT_EQ(ippool_freeip(pool, five), 0);
	ASSERT_EQ(ippool_freeip(pool, three), 0);
	EXPECT_EQ(five->userdata, nullptr);
	EXPECT_EQ(five->inuse, 0);
	/* Still in the hash, free. */
	EXPECT_EQ(find("192.168.23.5"), five);

	EXPECT_EQ(take(any), 0);
	EXPECT_EQ(got, "192.168.23.5");
	EXPECT_EQ(take(any), 0);
	EXPECT_EQ(got, "192.168.23.3");
	EXPECT_EQ(take(any), -211);
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, NamedDynamicRequests)
{
	build("192.168.23.0/24", nullptr);
	struct in46_addr seven = ip("192.168.23.7");

	EXPECT_EQ(take(seven), 0);
	EXPECT_EQ(got, "192.168.23.7");
	/* In use, or not in the pool: the head of the free list, without a report. */
	EXPECT_EQ(take(seven), 0);
	EXPECT_EQ(got, "192.168.23.0");
	EXPECT_EQ(take(ip("10.9.9.9")), 0);
	EXPECT_EQ(got, "192.168.23.1");
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, Ipv6PoolHandsOutPrefixes)
{
	build("2001:DB8::/56", nullptr);
	struct in46_addr zero8 = {};
	zero8.len = 8;

	EXPECT_EQ(take(zero8), 0);
	EXPECT_EQ(got, "2001:db8::");
	EXPECT_EQ(take(zero8), 0);
	EXPECT_EQ(got, "2001:db8:0:1::");
	/* :: names no address: the next /64, served to a full-length request. */
	struct ippool_member *m;
	EXPECT_EQ(take(ip("::"), 0, &m), 0);
	EXPECT_EQ(got, "2001:db8:0:2::");
	EXPECT_EQ(m->addr.len, 8);
	EXPECT_EQ(log.text(), "");
}

TEST_F(PoolAlloc, FullIpv6AddressFindsItsPrefix)
{
	build("2001:DB8::/56", nullptr);

	/* Every /64, whichever buckets its 8- and 16-byte hashes select. */
	for (int i = 0; i < 256; i++) {
		char text[64];
		snprintf(text, sizeof(text), "2001:db8:0:%x:1234:5678:9abc:def0", i);
		ASSERT_EQ(find(text), &pool->members[i]) << text;
	}

	EXPECT_EQ(take(ip("2001:db8:0:c8::1")), 0);
	EXPECT_EQ(got, "2001:db8:0:c8::");
	EXPECT_EQ(take(ip("2001:db8:0:7::ffff")), 0);
	EXPECT_EQ(got, "2001:db8:0:7::");
	/* In use: the head instead. */
	EXPECT_EQ(take(ip("2001:db8:0:c8::2")), 0);
	EXPECT_EQ(got, "2001:db8::");
	EXPECT_EQ(find("2001:db9::1"), nullptr);
	EXPECT_EQ(log.text(), "");
}

TEST_F(PoolAlloc, FullIpv6AddressWithStaticRange)
{
	build("2001:db8::/56", "2001:db8:1::/120");
	struct ippool_member *s;

	EXPECT_EQ(take(ip("2001:db8:1::5"), 1, &s), 0);
	EXPECT_EQ(s->inuse, 2);
	EXPECT_EQ(s->addr.len, 16);
	EXPECT_EQ(got, "2001:db8:1::5");
	EXPECT_EQ(find("2001:db8:1::5"), s);
	EXPECT_EQ(find("2001:db8:1::6"), nullptr);
	EXPECT_EQ(find("2001:db8:0:3::9"), &pool->members[3]);

	EXPECT_EQ(take(ip("2001:db8:1::5"), 1), -204);
	EXPECT_EQ(log.text(), "IP address allready in use\n");
	log.clear();

	/* The whole static range: each member filed under its own address, chains stay short. */
	for (int i = 0; i < 256; i++) {
		char text[64];
		snprintf(text, sizeof(text), "2001:db8:1::%x", i);
		if (i != 5) {
			ASSERT_EQ(take(ip(text), 1), 0) << text;
		}
	}
	EXPECT_LE(longest_chain(), 8u);
	for (int i = 0; i < 256; i++) {
		char text[64];
		snprintf(text, sizeof(text), "2001:db8:1::%x", i);
		struct ippool_member *m = find(text);
		ASSERT_TRUE(m && m->inuse == 2 && identical_addr(m->addr, ip(text))) << text;
	}
	EXPECT_EQ(find("2001:db8:0:fe::1"), &pool->members[0xfe]);
	EXPECT_EQ(take(ip("2001:db8:0:fe::1")), 0);
	EXPECT_EQ(got, "2001:db8:0:fe::");
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(pool, 256), "");
}

/*
 * The static IPv6 addresses a00:1::/64 begin with the bytes of 10.0.0.1, which
 * is no member of the pool. One of them whose hash shares a bucket with
 * 10.0.0.1 must not be taken for it: a lookup compares over the shorter
 * length, but never across families.
 */
TEST_F(PoolAlloc, MemberOfTheOtherFamilyInTheSameChainIsNoMatch)
{
	build("10.0.0.4/30", "a00:1::/64");
	struct in46_addr v4 = ip("10.0.0.1");
	uint64_t bucket = ippool_hash(&v4) & pool->bucketmask;
	char text[64];
	int k;

	for (k = 0; k < (1 << 22); k++) {
		snprintf(text, sizeof(text), "a00:1::%x:%x", k >> 16, k & 0xffff);
		struct in46_addr a = ip(text);
		if ((ippool_hash(&a) & pool->bucketmask) == bucket)
			break;
	}
	ASSERT_LT(k, 1 << 22) << "no static address shares the bucket of 10.0.0.1";
	ASSERT_EQ(take(ip(text), 1), 0);
	ASSERT_NE(find(text), nullptr);

	EXPECT_EQ(find("10.0.0.1"), nullptr);
	EXPECT_EQ(take(v4), 0);
	EXPECT_EQ(got, "10.0.0.4");
	EXPECT_EQ(pool_check(pool, 4), "");
}

TEST_F(PoolAlloc, StaticRequestInsideAFreeDynamicPrefixGetsTheDynamicMember)
{
	build("2001:db8::/56", "2001:db8::/48");
	struct ippool_member *m;

	EXPECT_EQ(take(ip("2001:db8:0:4::1"), 1, &m), 0);
	EXPECT_EQ(m, &pool->members[4]);
	EXPECT_EQ(m->inuse, 1);
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, StaticAllocationAndRelease)
{
	build("192.168.23.0/24", "10.1.0.0/24");
	struct ippool_member *s;
	int cookie;

	ASSERT_EQ(take(ip("10.1.0.9"), 1, &s), 0);
	EXPECT_EQ(s, &pool->members[256]);
	EXPECT_EQ(s->inuse, 2);
	EXPECT_EQ(got, "10.1.0.9");
	EXPECT_EQ(find("10.1.0.9"), s);
	s->userdata = &cookie;

	EXPECT_EQ(take(ip("10.1.0.9"), 1), -204);
	EXPECT_EQ(log.text(), "IP address allready in use\n");
	log.clear();
	EXPECT_EQ(take(ip("10.2.0.9"), 1), -1);
	EXPECT_EQ(log.text(), "Static out of range\n");
	log.clear();

	ASSERT_EQ(ippool_freeip(pool, s), 0);
	EXPECT_EQ(s->addr.len, 0);
	EXPECT_EQ(ntoa(s->addr), "UNDEFINED");
	EXPECT_EQ(s->userdata, nullptr);
	EXPECT_EQ(find("10.1.0.9"), nullptr);
	EXPECT_EQ(pool->laststat, s);

	/* The released slot went to the tail: the next one comes from the head. */
	struct ippool_member *again;
	ASSERT_EQ(take(ip("10.1.0.9"), 1, &again), 0);
	EXPECT_EQ(again, &pool->members[257]);
	EXPECT_EQ(find("10.1.0.9"), again);
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, StaticRequestForAFreeDynamicAddressGetsTheDynamicMember)
{
	build("10.0.0.0/29", "10.0.0.0/24");
	struct ippool_member *m;

	ASSERT_EQ(take(ip("10.0.0.3"), 1, &m), 0);
	EXPECT_EQ(m, &pool->members[3]);
	EXPECT_EQ(m->inuse, 1);
	/* Past the dynamic part: a static member. */
	ASSERT_EQ(take(ip("10.0.0.8"), 1, &m), 0);
	EXPECT_EQ(m, &pool->members[8]);
	EXPECT_EQ(m->inuse, 2);
	EXPECT_EQ(pool_check(pool, 8), "");
}

/* A request as a refusal case gives it. */
enum Req { V4_ZERO, V4_NAMED, V4_OUT, V6_ZERO, V6_LOW_ONLY, BLANK, NULL_REQ };

struct RefuseCase {
	const char *name;
	const char *dyn;
	const char *stat;
	Req req;
	int wantstatic;
	int rc;
	const char *message;
};

const RefuseCase refuse_cases[] = {
        {"static, no static range", "10.0.0.0/30", nullptr, V4_NAMED, 1, -200,
         "Static IP address not allowed\n"},
        {"static, out of range", "10.0.0.0/30", "10.1.0.0/30", V4_OUT, 1, -1,
         "Static out of range\n"},
        {"static, blank static range", "10.0.0.0/30", "", V4_NAMED, 1, -1, "Static out of range\n"},
        {"dynamic, no dynamic prefix", nullptr, "10.1.0.0/30", V4_ZERO, 0, -200,
         "Dynamic IP address not allowed\n"},
        {"static naming none", "10.0.0.0/30", "10.1.0.0/30", V4_ZERO, 1, -204,
         "Could not allocate IP address\n"},
        {"static naming none, no dynamic prefix", nullptr, "10.1.0.0/30", V4_ZERO, 1, -200,
         "Dynamic IP address not allowed\n"},
        {"dynamic, empty pool", "", nullptr, V4_ZERO, 0, -211, "No more IP addresses available\n"},
        {"blank request", "10.0.0.0/30", nullptr, BLANK, 0, -220,
         "MS requested unsupported PDP context type\n"},
        {"IPv4 request, IPv6 pool", "2001:db8::/62", nullptr, V4_ZERO, 0, -220,
         "MS requested unsupported PDP context type\n"},
        {"IPv6 request, IPv4 pool", "10.0.0.0/30", nullptr, V6_ZERO, 0, -220,
         "MS requested unsupported PDP context type\n"},
        /* Names an address by its last 64 bits alone; outside the range. */
        {"static IPv6, only interface bits set", "2001:db8::/62", "2001:db8:1::/120", V6_LOW_ONLY,
         1, -1, "Static out of range\n"},
        {"null request", "10.0.0.0/30", "10.1.0.0/30", NULL_REQ, 0, -1, "No address requested\n"},
        {"null static request", "10.0.0.0/30", "10.1.0.0/30", NULL_REQ, 1, -1,
         "No address requested\n"},
};

TEST_F(PoolAlloc, RefusalsLeaveThePoolAsItWas)
{
	for (const RefuseCase &c : refuse_cases) {
		SCOPED_TRACE(c.name);
		ippool_free(pool);
		pool = nullptr;
		struct in46_prefix d = c.dyn && *c.dyn ? pfx(c.dyn) : in46_prefix{};
		struct in46_prefix s = c.stat && *c.stat ? pfx(c.stat) : in46_prefix{};
		ASSERT_EQ(ippool_new(&pool, c.dyn ? &d : nullptr, c.stat ? &s : nullptr, 0, nullptr,
		                     0),
		          0);

		struct in46_addr req = {};
		switch (c.req) {
		case V4_ZERO:
			req = ip("0.0.0.0");
			break;
		case V4_NAMED:
			req = ip("10.1.0.1");
			break;
		case V4_OUT:
			req = ip("10.2.0.1");
			break;
		case V6_ZERO:
			req = ip("::");
			break;
		case V6_LOW_ONLY:
			req = ip("::5");
			break;
		case BLANK:
		case NULL_REQ:
			break;
		}
		log.clear();
		PoolSnapshot before(pool);
		struct ippool_member sentinel;
		struct ippool_member *out = &sentinel;

		EXPECT_EQ(
		        ippool_newip(pool, &out, c.req == NULL_REQ ? nullptr : &req, c.wantstatic),
		        c.rc);
		EXPECT_EQ(log.text(), c.message);
		EXPECT_EQ(out, &sentinel);
		EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
	}
}

TEST_F(PoolAlloc, RefusalsOfABusyPool)
{
	/* 65536 static slots for 131072 addresses: the static list can run dry. */
	build("10.0.0.0/30", "10.2.0.0/15");
	struct in46_addr any = ip("0.0.0.0");
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(take(any), 0);
	for (int i = 0; i < 65536; i++) {
		struct in46_addr a = ip("10.2.0.0");
		a.v4.s_addr = htonl(ntohl(a.v4.s_addr) + (uint32_t)i);
		ASSERT_EQ(take(a, 1), 0) << i;
	}
	ASSERT_EQ(pool_check(pool, 4), "");

	struct {
		struct in46_addr req;
		int wantstatic;
		int rc;
		const char *message;
	} cases[] = {
	        {any, 0, -211, "No more IP addresses available\n"},
	        {ip("10.0.0.1"), 0, -211, "No more IP addresses available\n"},
	        {ip("10.3.0.0"), 1, -211, "No more IP addresses available\n"},
	        {ip("10.2.0.7"), 1, -204, "IP address allready in use\n"},
	        {ip("10.0.0.1"), 1, -1, "Static out of range\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		log.clear();
		PoolSnapshot before(pool);
		struct ippool_member *out = nullptr;

		EXPECT_EQ(ippool_newip(pool, &out, &c.req, c.wantstatic), c.rc);
		EXPECT_EQ(log.text(), c.message);
		EXPECT_EQ(out, nullptr);
		EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
	}
}

TEST_F(PoolAlloc, ReleaseRefusals)
{
	build("10.0.0.0/30", "10.1.0.0/30");
	struct ippool_member *d, *s;
	ASSERT_EQ(take(ip("0.0.0.0"), 0, &d), 0);
	ASSERT_EQ(take(ip("10.1.0.2"), 1, &s), 0);

	struct ippool_member *free_one = pool->firstdyn;
	struct {
		const char *name;
		struct ippool_member *member;
		bool set_inuse; /* give it inuse before the call */
		int inuse;
		bool unfile; /* take it out of the hash first */
		const char *message;
	} cases[] = {
	        {"free member", free_one, false, 0, false, "Address not in use\n"},
	        {"inuse 3", d, true, 3, false, "Could not free IP address\n"},
	        {"inuse -1", d, true, -1, false, "Could not free IP address\n"},
	        {"static member not in the hash", s, false, 0, true,
	         "ippool_hashdel: Tried to delete member not in hash table\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int saved = c.member->inuse;
		if (c.set_inuse)
			c.member->inuse = c.inuse;
		if (c.unfile) {
			ASSERT_EQ(ippool_hashdel(pool, c.member), 0);
		}
		log.clear();
		PoolSnapshot before(pool);

		EXPECT_EQ(ippool_freeip(pool, c.member), -1);
		EXPECT_EQ(log.text(), c.message);
		EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
		c.member->inuse = saved;
		if (c.unfile)
			ippool_hashadd(pool, c.member);
	}
	EXPECT_EQ(pool_check(pool, 4), "");
}

} // namespace
