// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/* Handing out and taking back single members. */
#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Checks single requests, lookups and releases against small pools by comparing the return code,
// the log text and the member that comes back. Fixture tests call build first, then take for
// requests and find for lookups, and TearDown frees the pool they share. Refusal tests take a
// PoolSnapshot before and after a call to show that nothing moved, and pool_check must return an
// empty text after longer sequences. The later plain tests make and free their own pools, and
// cover the reason texts, null or half-built arguments and a member filed by hand.
class PoolAlloc : public ::testing::Test
{
      protected:
	// Runs even when an ASSERT ends a test early, so the pool is released on that path too. A pool
	// that was never built is still null here, which ippool_free accepts.
	void TearDown() override
	{
		ippool_free(pool);
	}

	// A null text leaves that part of the pool out, because ippool_new then gets a null prefix
	// pointer. The return type has to be void for ASSERT_EQ, and a failure there returns from
	// build alone, not from the test that called it. An earlier pool is not freed here: a test
	// that builds twice must free and null it first.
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
		// Starts as null so that a call which reports success without storing a member leaves got
		// blank instead of following a stray pointer.
		struct ippool_member *m = nullptr;
		int rc = ippool_newip(pool, &m, &req, wantstatic);

		got = rc == 0 && m ? ntoa(m->addr) : "";
		if (out)
			*out = m;
		return rc;
	}

	// The return code is dropped because the pointer tells the result: null is a miss. A hit says
	// nothing about use, since a free dynamic member stays in the hash and is found too; look at
	// inuse for that.
	struct ippool_member *find(const char *text)
	{
		struct in46_addr a = ip(text);
		struct ippool_member *m = nullptr;

		ippool_getip(pool, &m, &a);
		return m;
	}

	// Walks the buckets through hashnext and gives the length of the fullest chain, so a test can
	// notice a hash that piles members into one bucket.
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

	// Collects lines until clear() is called, so a test that checks several messages clears it
	// between the steps.
	LogCapture log;
	struct ippool *pool = nullptr;
	std::string got;
};

TEST_F(PoolAlloc, HandsOutInOrderUntilExhausted)
{
	build("192.168.23.0/24", nullptr);
	struct in46_addr any = ip("0.0.0.0");

	// A /24 leaves 8 host bits, so 256 members. With flags 0 the addresses .0 and .255 are handed
	// out like the rest, and i is both the request count and the last octet.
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

	// Members are looked up while in use; the hash holds them in either state.
	struct ippool_member *five = find("192.168.23.5");
	struct ippool_member *three = find("192.168.23.3");
	ASSERT_TRUE(five && three);
	int cookie;
	// Any non-null value will do: it makes the clearing by ippool_freeip visible below.
	five->userdata = &cookie;
	// The free list is empty at this point, so this release has to set both its head and its tail;
	// the next one appends behind it. Releasing 5 before 3 tells release order from address order.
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
	// Two releases must allow exactly two requests. A success here would mean that a member was
	// linked into the list twice.
	EXPECT_EQ(take(any), -211);
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, NamedDynamicRequests)
{
	build("192.168.23.0/24", nullptr);
	struct in46_addr seven = ip("192.168.23.7");

	// Takes a member out of the middle of the free list, so its neighbours have to be joined. The
	// head is still .0, as the next request shows.
	EXPECT_EQ(take(seven), 0);
	EXPECT_EQ(got, "192.168.23.7");
	/* In use, or not in the pool: the head of the free list, without a report. */
	EXPECT_EQ(take(seven), 0);
	EXPECT_EQ(got, "192.168.23.0");
	// The fallback to the head hands out the next free member, .1, since .0 went to the request
	// before and .7 was taken by name.
	EXPECT_EQ(take(ip("10.9.9.9")), 0);
	EXPECT_EQ(got, "192.168.23.1");
	EXPECT_EQ(log.text(), "");
	EXPECT_EQ(pool_check(pool, 256), "");
}

TEST_F(PoolAlloc, Ipv6PoolHandsOutPrefixes)
{
	build("2001:DB8::/56", nullptr);
	struct in46_addr zero8 = {};
	// Length 8 with zero bytes is an unnamed request for a /64 prefix, as opposed to the 16-byte
	// :: used further down.
	zero8.len = 8;

	EXPECT_EQ(take(zero8), 0);
	EXPECT_EQ(got, "2001:db8::");
	// A /56 leaves 8 bits up to the /64 boundary, so the pool has 256 prefixes and the second
	// differs from the first in the fourth group: 2001:db8:0:1::.
	EXPECT_EQ(take(zero8), 0);
	EXPECT_EQ(got, "2001:db8:0:1::");
	/* :: names no address: the next /64, served to a full-length request. */
	struct ippool_member *m;
	EXPECT_EQ(take(ip("::"), 0, &m), 0);
	EXPECT_EQ(got, "2001:db8:0:2::");
	// The member keeps its own prefix length of 8 bytes, although the request that got it was 16
	// bytes long.
	EXPECT_EQ(m->addr.len, 8);
	EXPECT_EQ(log.text(), "");
}

TEST_F(PoolAlloc, FullIpv6AddressFindsItsPrefix)
{
	build("2001:DB8::/56", nullptr);

	/* Every /64, whichever buckets its 8- and 16-byte hashes select. */
	for (int i = 0; i < 256; i++) {
		char text[64];
		// i fills the fourth group, the last one inside the /64, so it equals the member index: i
		// = 200 gives 2001:db8:0:c8:..., which must find members[200]. The lower 64 bits are noise
		// that the lookup has to ignore.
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
	// inuse tells the two kinds apart: 2 for a static member, 1 for a dynamic one. A static IPv6
	// member also carries the full 16 bytes instead of a /64.
	EXPECT_EQ(s->inuse, 2);
	EXPECT_EQ(s->addr.len, 16);
	EXPECT_EQ(got, "2001:db8:1::5");
	EXPECT_EQ(find("2001:db8:1::5"), s);
	// In the static range but not handed out: a static address enters the hash when it is
	// allocated, so there is nothing to find yet.
	EXPECT_EQ(find("2001:db8:1::6"), nullptr);
	EXPECT_EQ(find("2001:db8:0:3::9"), &pool->members[3]);

	EXPECT_EQ(take(ip("2001:db8:1::5"), 1), -204);
	EXPECT_EQ(log.text(), "IP address allready in use\n");
	log.clear();

	/* The whole static range: each member filed under its own address, chains stay short. */
	for (int i = 0; i < 256; i++) {
		char text[64];
		snprintf(text, sizeof(text), "2001:db8:1::%x", i);
		// ::5 has been in use since the start of the test and would be refused with -204.
		if (i != 5) {
			ASSERT_EQ(take(ip(text), 1), 0) << text;
		}
	}
	// All 256 static addresses share their first 8 bytes, 2001:db8:1:0. Hashing those bytes alone
	// would put them into one chain of 256, which this bound would catch.
	EXPECT_LE(longest_chain(), 8u);
	for (int i = 0; i < 256; i++) {
		char text[64];
		snprintf(text, sizeof(text), "2001:db8:1::%x", i);
		struct ippool_member *m = find(text);
		// The address is compared as well, since a lookup that stopped at a neighbour in the same
		// chain would also return a static member in use.
		ASSERT_TRUE(m && m->inuse == 2 && identical_addr(m->addr, ip(text))) << text;
	}
	// 0xfe is 254: with the static range full, a full address must still lead to the /64 it lies
	// in and not to a static member.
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
	// The bucket is the hash cut down by the pool's mask, so the search below has to mask its
	// candidates in the same way.
	uint64_t bucket = ippool_hash(&v4) & pool->bucketmask;
	char text[64];
	int k;

	for (k = 0; k < (1 << 22); k++) {
		// k is spread over the last two groups, since one group holds 16 bits: k = 0x12345 gives
		// a00:1::1:2345. The first 8 bytes stay those of the static range.
		snprintf(text, sizeof(text), "a00:1::%x:%x", k >> 16, k & 0xffff);
		struct in46_addr a = ip(text);
		if ((ippool_hash(&a) & pool->bucketmask) == bucket)
			break;
	}
	// k equal to the limit means that the loop ran out without a hit, and the rest of the test
	// would then prove nothing.
	ASSERT_LT(k, 1 << 22) << "no static address shares the bucket of 10.0.0.1";
	ASSERT_EQ(take(ip(text), 1), 0);
	// Shows that the static member really is filed, so the miss below cannot come from an empty
	// chain.
	ASSERT_NE(find(text), nullptr);

	EXPECT_EQ(find("10.0.0.1"), nullptr);
	// With no match for the name, the request falls back to the head of the dynamic list,
	// 10.0.0.4.
	EXPECT_EQ(take(v4), 0);
	EXPECT_EQ(got, "10.0.0.4");
	EXPECT_EQ(pool_check(pool, 4), "");
}

TEST_F(PoolAlloc, StaticRequestInsideAFreeDynamicPrefixGetsTheDynamicMember)
{
	build("2001:db8::/56", "2001:db8::/48");
	struct ippool_member *m;

	// The address lies in both ranges, and its fourth group is 4. The free dynamic member for that
	// /64 wins over a new static slot, hence members[4] with inuse 1 even though a static address
	// was requested.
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
	// Static slots follow the dynamic members in the array: a /24 fills 0 to 255, so the first
	// static slot is 256.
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

	// A static release undoes more than a dynamic one: the member leaves the hash and its address
	// is blanked, because the slot may serve another address next time. A dynamic member keeps
	// both.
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

	// The /29 covers .0 to .7, so .3 is dynamic member 3. The next request, .8, lies only in the
	// /24 and gets the first static slot, index 8.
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
	// For both ranges, null means that no prefix is passed at all, while a text without characters
	// passes a zeroed prefix: the part is then allowed but has no addresses.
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
		// Each case gets a fresh pool. The pointer is nulled as well, so that an ASSERT leaving
		// the loop does not make TearDown free the old pool a second time.
		ippool_free(pool);
		pool = nullptr;
		// The first character is tested so that a blank text becomes a zeroed prefix without going
		// through pfx. The call below still passes a pointer to it, which sets it apart from a
		// null text.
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
		// Both leave req zeroed with length 0. BLANK passes that record, while NULL_REQ passes a
		// null pointer in the call below.
		case BLANK:
		case NULL_REQ:
			break;
		}
		log.clear();
		PoolSnapshot before(pool);
		struct ippool_member sentinel;
		// Points at a real object rather than null, so that a refusal which stores null would show
		// as well. The record itself is not read.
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
		// The sum is done in host order so that carries reach the next octet: i = 256 gives
		// 10.2.1.0.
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

	// One of the three dynamic members left after the request above, so its inuse is 0.
	struct ippool_member *free_one = pool->firstdyn;
	/* Another pool's member in use, and a record in no pool at all. */
	struct in46_prefix other_dyn = pfx("10.0.0.0/30");
	struct ippool *other = nullptr;
	ASSERT_EQ(ippool_new(&other, &other_dyn, nullptr, 0, nullptr, 0), 0);
	struct ippool_member *theirs = nullptr;
	struct in46_addr any = ip("0.0.0.0");
	ASSERT_EQ(ippool_newip(other, &theirs, &any, 0), 0);
	// A copy of a member in use, with matching contents but an address outside the members array.
	// It must be refused for where it lies, not for what it holds.
	struct ippool_member loose = *d;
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
	        {"member of another pool", theirs, false, 0, false, "Member is not of this pool\n"},
	        {"record of no pool", &loose, false, 0, false, "Member is not of this pool\n"},
	        {"just past the members", pool->members + pool->listsize, false, 0, false,
	         "Member is not of this pool\n"},
	        {"no member", nullptr, false, 0, false, "No member given\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PoolSnapshot other_before(other);
		// These two pointers must not be followed, because one is null and the other points one
		// past the array. They skip the steps below that read or change inuse.
		if (!c.member || c.member == pool->members + pool->listsize) {
			/* Not to be read: only the refusal is looked at. */
			log.clear();
			PoolSnapshot before(pool);
			EXPECT_EQ(ippool_freeip(pool, c.member), -1);
			EXPECT_EQ(log.text(), c.message);
			EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
			continue;
		}
		// Kept so that the member can be put back after the case; d is used by two cases and must
		// be in a proper state for pool_check at the end.
		int saved = c.member->inuse;
		if (c.set_inuse)
			c.member->inuse = c.inuse;
		// Releasing a static member includes taking it out of the hash. With that already done,
		// the call has to fail before it changes anything else, and the member is filed again
		// afterwards.
		if (c.unfile) {
			ASSERT_EQ(ippool_hashdel(pool, c.member), 0);
		}
		log.clear();
		// Taken after the member has been altered, so that the comparison covers the effect of
		// ippool_freeip alone.
		PoolSnapshot before(pool);

		EXPECT_EQ(ippool_freeip(pool, c.member), -1);
		EXPECT_EQ(log.text(), c.message);
		EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
		EXPECT_EQ(other_before.diff(PoolSnapshot(other)), "");
		c.member->inuse = saved;
		if (c.unfile)
			ippool_hashadd(pool, c.member);
	}
	EXPECT_EQ(pool_check(pool, 4), "");
	/* The other pool's member is still its own: freed there, then the pool itself. */
	EXPECT_EQ(pool_check(other, {theirs}, 4), "");
	EXPECT_EQ(ippool_freeip(other, theirs), 0);
	ippool_free(other);
	/* After the other pool is gone, this one still hands out its own members only. */
	struct ippool_member *next = nullptr;
	log.clear();
	EXPECT_EQ(ippool_newip(pool, &next, &any, 0), 0);
	// The two bounds hold for a pointer into this pool's array, so a member of the freed pool
	// linked into this list would fail here.
	EXPECT_GE(next, pool->members);
	EXPECT_LT(next, pool->members + pool->listsize);
	EXPECT_EQ(log.text(), "");
}

/*
 * Unnamed requests (0.0.0.0, ::, a blank /64) take the head of the free list
 * even where a member has that very address: 0.0.0.0 means "any address",
 * not the member 0.0.0.0, on the fast path and the full one alike.
 */
TEST_F(PoolAlloc, UnnamedRequestsTakeTheHead)
{
	const struct {
		const char *name;
		const char *dyn;
		const char *stat;
		const char *first;    /* handed out first, then given back: now at the tail */
		int wantstatic;       /* of the request after that */
		const char *then_got; /* what that request gets */
	} cases[] = {
	        {"0.0.0.0 in a pool that holds it", "0.0.0.0/30", nullptr, "0.0.0.0", 0, "0.0.0.1"},
	        {"0.0.0.0 with a static range", "0.0.0.0/30", "10.1.0.0/30", "0.0.0.0", 0,
	         "0.0.0.1"},
	        {":: in a pool that holds ::/64", "::/62", nullptr, "::", 0, "0:0:0:1::"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// build does not free an earlier pool, so this has to come first. In the first round the
		// pointer is still null.
		ippool_free(pool);
		pool = nullptr;
		build(c.dyn, c.stat);
		// The same text serves as the request and as the address expected from the first call,
		// since the lowest member is at the head of a new pool.
		struct in46_addr any = ip(c.first);
		struct ippool_member *m = nullptr;
		ASSERT_EQ(take(any, 0, &m), 0);
		ASSERT_EQ(got, c.first);
		ASSERT_EQ(ippool_freeip(pool, m), 0);
		EXPECT_EQ(take(any, c.wantstatic), 0);
		EXPECT_EQ(got, c.then_got);
		EXPECT_EQ(log.text(), "");
		EXPECT_EQ(pool_check(pool, 4), "");
	}
}

/* Every result of the pool's functions has its reason: the words of its log line. */
TEST(PoolStrerror, EveryResult)
{
	const struct {
		int rc;
		const char *reason;
	} cases[] = {
	        {0, "Success"},
	        {IPPOOL_REFUSED, "Request refused"},
	        {IPPOOL_SERVICE_NOT_SUPPORTED, "IP address not allowed"},
	        {IPPOOL_SYSTEM_FAILURE, "Could not allocate IP address"},
	        {IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED, "No more IP addresses available"},
	        {IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE, "MS requested unsupported PDP context type"},
	        {1, "Unknown result"},
	        {-2, "Unknown result"},
	        {-201, "Unknown result"},
	        {200, "Unknown result"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(ippool_strerror(c.rc), c.reason) << c.rc;
	// Fixes the numbers behind the names, because the other tests compare with plain values such
	// as -211 and callers may see them too.
	EXPECT_EQ(IPPOOL_REFUSED, -1);
	EXPECT_EQ(IPPOOL_SERVICE_NOT_SUPPORTED, -200);
	EXPECT_EQ(IPPOOL_SYSTEM_FAILURE, -204);
	EXPECT_EQ(IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED, -211);
	EXPECT_EQ(IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE, -220);
	/* A logged line and its reason agree: the log has the newline, the reason not. */
	LogCapture log;
	// A /32 holds a single address, so the second unnamed request already finds the pool
	// exhausted.
	struct in46_prefix dyn = pfx("10.0.0.0/32");
	struct ippool *pool = nullptr;
	ASSERT_EQ(ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0), 0);
	struct ippool_member *m;
	struct in46_addr any = ip("0.0.0.0"), v6 = ip("::");
	ASSERT_EQ(ippool_newip(pool, &m, &v6, 0), IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE);
	EXPECT_EQ(log.text(),
	          std::string(ippool_strerror(IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE)) + "\n");
	ASSERT_EQ(ippool_newip(pool, &m, &any, 0), 0);
	log.clear();
	ASSERT_EQ(ippool_newip(pool, &m, &any, 0), IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED);
	EXPECT_EQ(log.text(),
	          std::string(ippool_strerror(IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED)) + "\n");
	ippool_free(pool);
}

/*
 * NULL where a pointer is required: refused, logged, nothing written. A
 * record standing for a pool that ippool_new() left half built (no bucket
 * array) is refused the same way by every call.
 */
TEST(PoolNullArguments, RefusedByEveryCall)
{
	LogCapture log;
	struct in46_prefix dyn = pfx("10.0.0.0/30");
	struct ippool *pool = nullptr;
	ASSERT_EQ(ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0), 0);
	struct ippool half = {};
	half.listsize = 4;
	half.dynallowed = 1;
	half.statallowed = 1;
	half.statnet = ip("10.1.0.0");
	half.statnetlen = 24;
	struct in46_addr any = ip("0.0.0.0"), named = ip("10.0.0.1"), stat = ip("10.1.0.1");
	struct ippool_member sentinel;
	struct ippool_member *out = &sentinel;
	struct ippool_member *mine = &pool->members[1];

	const struct {
		const char *name;
		// One signature for all the calls, so that they fit in a table; lambdas without captures
		// convert to this plain pointer. The first parameter is the intact pool, which no case
		// uses, and the second is the pool under test.
		int (*call)(struct ippool *, struct ippool *, struct ippool_member **,
		            struct ippool_member *, const struct in46_addr *);
		struct ippool *which; /* nullptr, &half or pool */
		const struct in46_addr *addr;
		const char *message;
	} cases[] = {
	        {"newip, no pool",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_newip(p, o, a, 0);
	         },
	         nullptr, &any, "No pool given\n"},
	        {"newip, no member pointer",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *, const in46_addr *a) {
		         return ippool_newip(p, nullptr, a, 0);
	         },
	         pool, &named, "No member pointer given\n"},
	        {"newip, half built, unnamed",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_newip(p, o, a, 0);
	         },
	         &half, &any, "Pool was not built completely\n"},
	        {"newip, half built, named",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_newip(p, o, a, 0);
	         },
	         &half, &named, "Pool was not built completely\n"},
	        {"newip, half built, static",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_newip(p, o, a, 1);
	         },
	         &half, &stat, "Pool was not built completely\n"},
	        {"freeip, no pool",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *m, const in46_addr *) {
		         return ippool_freeip(p, m);
	         },
	         nullptr, nullptr, "No pool given\n"},
	        {"freeip, half built",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *m, const in46_addr *) {
		         return ippool_freeip(p, m);
	         },
	         &half, nullptr, "Pool was not built completely\n"},
	        {"getip, no pool",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_getip(p, o, a);
	         },
	         nullptr, &named, ""},
	        {"getip, no address",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *) {
		         return ippool_getip(p, o, nullptr);
	         },
	         pool, nullptr, ""},
	        {"getip, half built",
	         [](ippool *, ippool *p, ippool_member **o, ippool_member *, const in46_addr *a) {
		         return ippool_getip(p, o, a);
	         },
	         &half, &named, ""},
	        {"printaddr, no pool",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *, const in46_addr *) {
		         return ippool_printaddr(p);
	         },
	         nullptr, nullptr, "No pool given\n"},
	        {"printaddr, half built",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *, const in46_addr *) {
		         return ippool_printaddr(p);
	         },
	         &half, nullptr, "Pool was not built completely\n"},
	        {"hashadd, no pool",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *m, const in46_addr *) {
		         return ippool_hashadd(p, m);
	         },
	         nullptr, nullptr, "No pool given\n"},
	        {"hashadd, no member",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *, const in46_addr *) {
		         return ippool_hashadd(p, nullptr);
	         },
	         pool, nullptr, "No member given\n"},
	        {"hashdel, half built",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *m, const in46_addr *) {
		         return ippool_hashdel(p, m);
	         },
	         &half, nullptr, "Pool was not built completely\n"},
	        {"hashdel, no member",
	         [](ippool *, ippool *p, ippool_member **, ippool_member *, const in46_addr *) {
		         return ippool_hashdel(p, nullptr);
	         },
	         pool, nullptr, "No member given\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PoolSnapshot before(pool);
		log.clear();
		// Set again for each case, because a getip miss in an earlier round has stored null here.
		out = &sentinel;
		::testing::internal::CaptureStdout();
		int rc = c.call(pool, c.which, &out, mine, c.addr);
		EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
		EXPECT_EQ(rc, -1);
		EXPECT_EQ(log.text(), c.message);
		/* getip stores NULL on every miss; the others store nothing. */
		EXPECT_EQ(out, strncmp(c.name, "getip", 5) == 0 ? nullptr : &sentinel);
		EXPECT_EQ(before.diff(PoolSnapshot(pool)), "");
	}
	// The refused release was given a member of the intact pool and must not have linked it into
	// this record.
	EXPECT_EQ(half.firstdyn, nullptr);

	/* Construction: no pool pointer, or no blacklist for a size above 0. */
	log.clear();
	EXPECT_EQ(ippool_new(nullptr, &dyn, nullptr, 0, nullptr, 0), -1);
	EXPECT_EQ(log.text(), "No pool pointer given\n");
	log.clear();
	// Starts as a valid pool pointer so that the null afterwards can only come from ippool_new.
	// The pool itself is still held by its own variable and freed at the end.
	struct ippool *made = pool;
	EXPECT_EQ(ippool_new(&made, &dyn, nullptr, 0, nullptr, 3), -1);
	EXPECT_EQ(made, nullptr);
	EXPECT_EQ(log.text(), "No blacklist given for a blacklist size above 0\n");
	ippool_free(pool);
}

/*
 * A member filed by hand with a length other than 8, in a pool without an
 * IPv6 static range, is not found by a full IPv6 lookup: such a lookup only
 * walks its /64's chain, where no other member can be filed by the pool.
 */
TEST(PoolFullIpv6Lookup, HandFiledMemberOfAnotherLengthIsNotFound)
{
	LogCapture log;
	struct in46_prefix dyn = pfx("2001:db8::/62");
	struct in46_prefix stat = pfx("10.1.0.0/30");
	struct ippool *pool = nullptr;
	ASSERT_EQ(ippool_new(&pool, &dyn, &stat, 0, nullptr, 0), 0);
	// Borrows the first static slot while it is still on the free list; no request is made for
	// static addresses, so nobody else takes it.
	struct ippool_member *hand = pool->firststat;
	struct in46_addr full = ip("2001:db8:1::5");

	/* Filed under its 16 bytes, as a static IPv6 request would file it. */
	hand->addr = full;
	ASSERT_EQ(ippool_hashadd(pool, hand), 0);
	// Starts as the member that must not be found, so that the null below shows the miss and not a
	// leftover.
	struct ippool_member *found = hand;
	EXPECT_EQ(ippool_getip(pool, &found, &full), -1);
	EXPECT_EQ(found, nullptr);
	/* The /64 members are still found by full addresses inside them. */
	struct in46_addr inside = ip("2001:db8:0:2::77");
	// The fourth group is 2, so the lookup for the enclosing /64 leads to members[2].
	EXPECT_EQ(ippool_getip(pool, &found, &inside), 0);
	EXPECT_EQ(found, &pool->members[2]);
	// Undoes the filing by hand: a free static slot has a blank address and is not in the hash.
	// The removal comes first because the member's bucket depends on its address.
	EXPECT_EQ(ippool_hashdel(pool, hand), 0);
	memset(&hand->addr, 0, sizeof(hand->addr));
	EXPECT_EQ(log.text(), "");
	ippool_free(pool);
}

} // namespace
