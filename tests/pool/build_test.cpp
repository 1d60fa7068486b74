// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Construction against a reference built here the plain way, the pool's hash
 * against lookup(), lookups against a plain walk of the chains, and a hash
 * key longer than an address.
 *
 * The program is linked with malloc() wrapped, so that a test can refuse the
 * pool its temporary memory and see the plain method give the same pool.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/debug.h>
#include <gwcore/ippool.h>
#include <gwcore/lookup.h>
#include "death_test.h"
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

/* Armed: every malloc() fails and is counted. */
static bool malloc_fails = false;
static int malloc_refused = 0;

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
	if (malloc_fails) {
		malloc_refused++;
		return nullptr;
	}
	return __real_malloc(size);
}

namespace
{

const int both = IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST;

/*
 * The documented construction, written out step by step: candidates from the
 * start address (one step on with IPPOOL_SKIP_NETWORK), each blacklisted one
 * (same family, equal over the shorter length) noted and passed over, each
 * other one taking the next slot, filed at the tail of its chain.
 */
struct Reference {
	std::vector<struct in46_addr> addrs;       /* per dynamic slot */
	std::vector<std::vector<uint32_t>> chains; /* per bucket: slots in filing order */
	std::string notes;                         /* the detail notes, in order */
	uint32_t statsize = 0;

	Reference(const struct ippool *pool, const struct in46_prefix &dyn, int flags,
	          const std::vector<struct in46_prefix> &blacklist, uint32_t dynsize)
	{
		struct in46_addr cand;

		/* The prefix's own bytes: what lies past its length is never carried. */
		memset(&cand, 0, sizeof(cand));
		cand.len = dyn.addr.len;
		memcpy(&cand.v6, &dyn.addr.v6, cand.len);
		if (cand.len == 16)
			cand.len = 8;
		if (flags & IPPOOL_SKIP_NETWORK)
			in46a_inc(&cand);
		/* An IPv4 entry's 4 bytes, an IPv6 entry's first 8: what a candidate is compared
		 * over. */
		std::set<std::vector<uint8_t>> listed;
		for (const auto &e : blacklist) {
			if ((e.addr.len == 4) == (cand.len == 4))
				listed.insert(std::vector<uint8_t>(e.addr.v6.s6_addr,
				                                   e.addr.v6.s6_addr + cand.len));
		}
		while (addrs.size() < dynsize) {
			if (listed.count(std::vector<uint8_t>(cand.v6.s6_addr,
			                                      cand.v6.s6_addr + cand.len)))
				notes += std::string("addr blacklisted from pool: ") + ntoa(cand) +
				         "\n";
			else
				addrs.push_back(cand);
			in46a_inc(&cand);
		}
		chains.resize(pool->bucketcount);
		for (uint32_t i = 0; i < addrs.size(); i++)
			chains[lookup(addrs[i].len == 4 ? (const uint8_t *)&addrs[i].v4
			                                : addrs[i].v6.s6_addr,
			              addrs[i].len == 4 ? 4 : 8, 0) &
			       pool->bucketmask]
			        .push_back(i);
		statsize = pool->listsize - dynsize;
	}
};

/* Every member, both free lists and every chain of pool against the reference. */
void expect_pool_is(const struct ippool *pool, const Reference &ref)
{
	const uint32_t dynsize = (uint32_t)ref.addrs.size();
	const struct ippool_member *m = pool->members;

	ASSERT_EQ(pool->listsize, dynsize + ref.statsize);
	for (uint32_t i = 0; i < pool->listsize; i++) {
		SCOPED_TRACE(testing::Message() << "slot " << i);
		bool dynamic = i < dynsize;
		uint32_t first = dynamic ? 0 : dynsize,
		         last = dynamic ? dynsize - 1 : pool->listsize - 1;
		struct in46_addr blank;

		memset(&blank, 0, sizeof(blank));
		EXPECT_TRUE(identical_addr(m[i].addr, dynamic ? ref.addrs[i] : blank))
		        << ntoa(m[i].addr) << " against "
		        << (dynamic ? ntoa(ref.addrs[i]) : "blank");
		EXPECT_EQ(m[i].owner, pool);
		EXPECT_EQ(m[i].inuse, 0);
		EXPECT_EQ(m[i].userdata, nullptr);
		EXPECT_EQ(m[i].prev, i == first ? nullptr : &m[i - 1]);
		EXPECT_EQ(m[i].next, i == last ? nullptr : &m[i + 1]);
		if (!dynamic) {
			EXPECT_EQ(m[i].hashnext, nullptr);
		}
	}
	EXPECT_EQ(pool->firstdyn, dynsize ? &m[0] : nullptr);
	EXPECT_EQ(pool->lastdyn, dynsize ? &m[dynsize - 1] : nullptr);
	EXPECT_EQ(pool->firststat, ref.statsize ? &m[dynsize] : nullptr);
	EXPECT_EQ(pool->laststat, ref.statsize ? &m[pool->listsize - 1] : nullptr);
	for (uint32_t b = 0; b < pool->bucketcount; b++) {
		std::vector<uint32_t> chain;
		for (const struct ippool_member *c = pool->buckets[b]; c && chain.size() <= dynsize;
		     c = c->hashnext)
			chain.push_back((uint32_t)(c - m));
		EXPECT_EQ(chain, ref.chains[b]) << "bucket " << b;
	}
}

struct BuildCase {
	const char *what;
	const char *dyn;
	const char *stat; /* or nullptr */
	int flags;
	std::vector<const char *> blacklist;
	/*
	 * The dynamic prefix's bytes past its 4 IPv4 or first 8 IPv6 bytes are
	 * not zero: an IPv6 prefix's interface bits are part of its 16 bytes and
	 * every /64 carries them; past an IPv4 address nothing is carried.
	 */
	bool dirty_tail = false;
};

void PrintTo(const BuildCase &c, std::ostream *os)
{
	*os << c.what << ": " << c.dyn << (c.stat ? std::string(" static ") + c.stat : "")
	    << " flags " << c.flags << ", " << c.blacklist.size() << " blacklisted";
}

/*
 * 300 entries in descending order, 150 just past 192.168.23.0/24 and its
 * first 150 addresses: enough for the sorted view's single pass over its
 * digits (a short list is sorted otherwise), whose copy back must leave the
 * view ascending, so that filling passes over the first 150 addresses.
 */
std::vector<const char *> descending_300()
{
	static std::vector<std::string> texts;
	std::vector<const char *> out;

	if (texts.empty()) {
		for (int i = 405; i >= 0; i--) {
			if (i >= 256 || i < 150)
				texts.push_back("192.168." + std::to_string(23 + i / 256) + "." +
				                std::to_string(i % 256));
		}
	}
	for (const std::string &t : texts)
		out.push_back(t.c_str());
	return out;
}

/* 300 entries in descending order, every third address of 10.0.0.0/22 from 10.0.3.253 down. */
std::vector<const char *> descending_inside_300()
{
	static std::vector<std::string> texts;
	std::vector<const char *> out;

	if (texts.empty()) {
		for (int i = 1021; i > 1021 - 3 * 300; i -= 3)
			texts.push_back("10.0." + std::to_string(i / 256) + "." +
			                std::to_string(i % 256));
	}
	for (const std::string &t : texts)
		out.push_back(t.c_str());
	return out;
}

const BuildCase build_cases[] = {
        {"plain /24", "192.168.23.0/24", nullptr, 0, {}},
        {"both flags /16", "192.168.0.0/16", nullptr, both, {}},
        {"with a static part", "10.0.0.0/28", "10.1.0.0/24", IPPOOL_SKIP_NETWORK, {}},
        {"host bits set: nothing counted, members run on",
         "192.168.23.10/24",
         nullptr,
         0,
         {"192.168.23.11", "192.168.24.3", "192.168.24.9"}},
        {"entries in, out, repeated and of the other family",
         "192.168.23.0/24",
         nullptr,
         both,
         {"176.16.222.10", "192.168.23.1", "192.168.38.2", "192.168.23.200", "192.168.23.1",
          "2001:db8::1", "c0a8:1701::", "192.168.23.254", "192.168.23.255", "192.168.24.0",
          "192.168.23.2"}},
        {"entries at both ends and in a run",
         "10.0.0.0/29",
         "10.9.0.0/30",
         0,
         {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.7", "10.0.0.4", "10.0.0.8", "10.0.0.9"}},
        {"a repeat takes one more off the count",
         "10.0.0.0/28",
         nullptr,
         0,
         {"10.0.0.3", "10.0.0.3", "10.0.0.3"}},
        {"the address range wraps",
         "255.255.255.248/29",
         nullptr,
         0,
         {"255.255.255.250", "0.0.0.0"}},
        {"host bits set across the wrap",
         "255.255.255.250/29",
         nullptr,
         0,
         {"255.255.255.255", "0.0.0.1"}},
        {"IPv6 /64s", "2001:db8::/56", nullptr, 0, {}},
        {"IPv6 entries: repeats, same /64, outside, other family",
         "2001:db8::/56",
         "2001:db8:1::/120",
         both,
         {"2001:db8::5", "2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:ff::1",
          "2001:db8:0:100::", "2001:db8:0:101::", "2001:db8:0:7::", "32.1.13.184", "10.0.0.1",
          "2001:db8:0:7::9"}},
        {"IPv6 prefix with interface bits as written",
         "2001:db8::abcd/60",
         nullptr,
         IPPOOL_SKIP_NETWORK,
         {"2001:db8:0:3::", "2001:db8:0:10::1"}},
        {"the /64 range wraps",
         "ffff:ffff:ffff:fffe::/62",
         nullptr,
         0,
         {"ffff:ffff:ffff:fffd::", "::1"}},
        {"IPv6 prefix with host bits in the /64s",
         "2001:db8:0:3::/60",
         nullptr,
         both,
         {"2001:db8:0:4::", "2001:db8:0:12::", "2001:db8:0:13::"}},
        {"IPv4 tail bytes not carried", "10.0.0.0/26", nullptr, 0, {"10.0.0.9"}, true},
        {"IPv4 tail bytes not carried, large table",
         "10.0.0.0/16",
         nullptr,
         both,
         {"10.0.3.9"},
         true},
        {"IPv6 /64s, large table", "2001:db8::/48", nullptr, 0, {"2001:db8:0:77::1"}},
        {"IPv6 /64s, large table, nothing blacklisted", "2001:db8::/48", nullptr, 0, {}},
        {"IPv6 interface bits carried, large table",
         "2001:db8::/48",
         nullptr,
         0,
         {"2001:db8:0:77::1"},
         true},
        {"a long blacklist in descending order", "192.168.23.0/24", nullptr, 0, descending_300()},
        /*
         * Of the other family: its bytes 4 to 7 are no IPv4 address to leave
         * out. The IPv4 entry past the pool's reach makes the sorted view be
         * built, so that the IPv6 entries pass through it.
         */
        {"an IPv6 entry whose bytes 4 to 7 are a member",
         "10.0.0.0/30",
         nullptr,
         0,
         {"0:0:a00:1::", "0:0:a00:2:a00:3::", "10.0.0.200"}},
        /* 300 entries inside a /22, descending: the view's largest offsets are members' too. */
        {"a long blacklist inside the prefix", "10.0.0.0/22", nullptr, 0, descending_inside_300()},
};

class PoolBuild : public testing::TestWithParam<BuildCase>
{
      protected:
	void build_and_compare(bool without_scratch)
	{
		const BuildCase &c = GetParam();
		struct in46_prefix dyn = pfx(c.dyn);
		struct in46_prefix stat {
		};
		std::vector<struct in46_prefix> blacklist;
		struct ippool *pool = nullptr;
		LogCapture log;

		if (c.stat)
			stat = pfx(c.stat);
		if (c.dirty_tail)
			memset(&dyn.addr.v6.s6_addr[dyn.addr.len == 4 ? 4 : 8], 0xa5,
			       dyn.addr.len == 4 ? 12 : 8);
		for (const char *e : c.blacklist)
			blacklist.push_back(pfx(e));
		log.set_level(DIP, 1);
		log.clear();
		malloc_refused = 0;
		malloc_fails = without_scratch;
		int rc = ippool_new(&pool, &dyn, c.stat ? &stat : nullptr, c.flags,
		                    blacklist.data(), blacklist.size());
		malloc_fails = false;
		ASSERT_EQ(rc, 0) << log.text();
		if (without_scratch) {
			/*
			 * The view is only asked for when there are entries of the
			 * pool's family; an IPv6 pool also sorts a copy of its /64s
			 * to count them.
			 */
			EXPECT_LE(malloc_refused, dyn.addr.len == 4 ? 1 : 2);
		}

		uint32_t statsize = 0;
		if (c.stat) {
			unsigned int host = 8u * stat.addr.len - stat.prefixlen;
			statsize = host >= 16 ? IPPOOL_MAX_STATIC : 1u << host;
		}
		Reference ref(pool, dyn, c.flags, blacklist, pool->listsize - statsize);
		expect_pool_is(pool, ref);
		EXPECT_EQ(log.text(), ref.notes);
		EXPECT_EQ(pool_check(pool), "");
		ippool_free(pool);
	}
};

TEST_P(PoolBuild, SameMembersChainsAndNotesAsTheReference)
{
	build_and_compare(false);
}

TEST_P(PoolBuild, WithoutTemporaryMemoryTheSameToo)
{
	build_and_compare(true);
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolBuild, testing::ValuesIn(build_cases),
                         [](const testing::TestParamInfo<BuildCase> &param) {
	                         std::string name;
	                         for (const char *p = param.param.what; *p; p++)
		                         name += isalnum((unsigned char)*p) ? *p : '_';
	                         return name;
                         });

/* A large blacklist: every third address of a /16, in descending order, with repeats. */
TEST(PoolBuildLarge, EveryThirdAddressBlacklisted)
{
	struct in46_prefix dyn = pfx("172.20.0.0/16");
	std::vector<struct in46_prefix> blacklist;
	struct ippool *pool = nullptr;
	LogCapture log;

	for (int i = 65535; i >= 0; i -= 3) {
		struct in46_prefix e = pfx("172.20.0.0");
		e.addr.v4.s_addr = htonl(ntohl(e.addr.v4.s_addr) + (uint32_t)i);
		blacklist.push_back(e);
		if (i % 300 == 0)
			blacklist.push_back(e);
	}
	ASSERT_EQ(ippool_new(&pool, &dyn, nullptr, both, blacklist.data(), blacklist.size()), 0);
	Reference ref(pool, dyn, both, blacklist, pool->listsize);
	expect_pool_is(pool, ref);
	ippool_free(pool);
}

/* The pool's hash is lookup() over the address's own bytes, whatever they are. */
TEST(PoolHashForms, EqualLookupOnRandomKeys)
{
	uint64_t x = 0x2545f4914f6cdd1dull;
	for (int n = 0; n < 20000; n++) {
		struct in46_addr a;
		for (size_t i = 0; i < sizeof(a.v6); i++) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			a.v6.s6_addr[i] = (uint8_t)x;
		}
		for (uint8_t len = 0; len <= 16; len++) {
			a.len = len;
			ASSERT_EQ(ippool_hash(&a), lookup(a.v6.s6_addr, len, 0))
			        << "len " << int(len);
		}
	}
}

/*
 * ippool_getip against a plain walk: the first member of the key's chain
 * equal over the shorter length, not of the other family; for a full IPv6
 * address without one, the /64 member of its /64 chain.
 */
const struct ippool_member *plain_find(const struct ippool *pool, const struct in46_addr &key)
{
	for (const struct ippool_member *m = pool->buckets[ippool_hash(&key) & pool->bucketmask]; m;
	     m = m->hashnext) {
		/* Families are IPv4 (4) and IPv6 (8, 16); other lengths belong to neither. */
		auto v6 = [](uint8_t len) { return len == 8 || len == 16; };
		bool mixed = (m->addr.len == 4 && v6(key.len)) || (key.len == 4 && v6(m->addr.len));
		if (!mixed && in46a_prefix_equal(&m->addr, &key))
			return m;
	}
	if (key.len == 16) {
		struct in46_addr k64 = key;
		k64.len = 8;
		for (const struct ippool_member *m =
		             pool->buckets[ippool_hash(&k64) & pool->bucketmask];
		     m; m = m->hashnext) {
			if (m->addr.len == 8 && in46a_prefix_equal(&m->addr, &k64))
				return m;
		}
	}
	return nullptr;
}

struct FindCase {
	const char *dyn;
	const char *stat;
	std::vector<const char *> statics; /* static requests made first */
	std::vector<const char *> keys;
};

const FindCase find_cases[] = {
        /* Pools where the blank key's chain (and the cut keys' chains) hold members. */
        {"192.168.23.0/24", nullptr, {}, {"192.168.23.1"}},
        {"2001:db8::/60", nullptr, {}, {"2001:db8:0:1::1"}},
        {"10.0.0.0/24",
         "10.1.0.0/24",
         {"10.1.0.7", "10.1.0.200"},
         {"10.0.0.0", "10.0.0.255", "10.0.1.0", "10.1.0.7", "10.1.0.8", "0.0.0.0", "::a00:1",
          "a00:1::"}},
        {"2001:db8::/56",
         nullptr,
         {},
         {"2001:db8::", "2001:db8::1",
          "2001:db8:0:ff:ffff::", "2001:db8:0:100::", "::", "32.1.13.184"}},
        /* The first request gets the free /64 member; the others static members. */
        {"2001:db8::/56",
         "2001:db8::/47",
         {"2001:db8:0:5::9", "2001:db8:1::9", "2001:db8:1::a"},
         {"2001:db8:0:5::9", "2001:db8:1::9", "2001:db8:1::a", "2001:db8:1::b", "2001:db8:0:6::1",
          "2001:db8:1::"}},
};

TEST(PoolFind, SameAsAPlainWalkOfTheChains)
{
	size_t short_in_chains[4] = {};
	for (const FindCase &c : find_cases) {
		SCOPED_TRACE(c.dyn);
		LogCapture log;
		struct in46_prefix dyn = pfx(c.dyn), stat{};
		struct ippool *pool = nullptr;
		if (c.stat)
			stat = pfx(c.stat);
		ASSERT_EQ(ippool_new(&pool, &dyn, c.stat ? &stat : nullptr, 0, nullptr, 0), 0);
		for (const char *s : c.statics) {
			struct in46_addr a = ip(s);
			struct ippool_member *m;
			ASSERT_EQ(ippool_newip(pool, &m, &a, 1), 0) << s;
		}
		std::vector<struct in46_addr> keys;
		for (const char *k : c.keys) {
			keys.push_back(ip(k));
			keys.push_back(ip64(k));
		}
		/*
		 * Keys of lengths 0 to 3 (no address, or a cut one), from the
		 * members and from other bytes, counted by length when their chain
		 * is not empty: in an empty chain nothing is found whatever the
		 * compare does.
		 */
		for (uint32_t i = 0; i < pool->listsize + 64; i++) {
			for (uint8_t len = 0; len < 4; len++) {
				struct in46_addr k {
				};
				if (i < pool->listsize)
					k = pool->members[i].addr;
				else
					memset(&k.v6, (int)(i * 37), sizeof(k.v6));
				k.len = len;
				keys.push_back(k);
				short_in_chains[len] +=
				        pool->buckets[ippool_hash(&k) & pool->bucketmask] !=
				        nullptr;
			}
		}
		for (uint32_t i = 0; i < pool->listsize; i++) {
			keys.push_back(pool->members[i].addr);
			struct in46_addr full = pool->members[i].addr;
			if (full.len == 8) {
				full.len = 16;
				full.v6.s6_addr[15] ^= 0x5a;
				keys.push_back(full);
			}
		}
		for (const struct in46_addr &k : keys) {
			struct ippool_member *found = nullptr;
			const struct ippool_member *want = plain_find(pool, k);
			EXPECT_EQ(ippool_getip(pool, &found, &k), want ? 0 : -1) << int(k.len);
			EXPECT_EQ(found, want)
			        << " len " << int(k.len) << " first byte " << int(k.v6.s6_addr[0]);
		}
		ippool_free(pool);
	}
	for (int len = 0; len < 4; len++)
		EXPECT_GT(short_in_chains[len], 0u)
		        << "no key of length " << len << " met a member";
}

/* A key longer than the address field is a programming error: the process ends. */
class PoolHashDeathTest : public ThreadsafeDeathTest
{
};

TEST_F(PoolHashDeathTest, KeyLongerThanTheAddressEndsInTheAssertion)
{
	LogCapture log;
	struct in46_prefix dyn = pfx("10.0.0.0/24");
	struct ippool *pool = nullptr;
	ASSERT_EQ(ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0), 0);

	for (uint8_t len : {17, 20, 255}) {
		SCOPED_TRACE(int(len));
		struct in46_addr a = ip("10.0.0.1");
		a.len = len;
		EXPECT_DEATH(ippool_getip(pool, nullptr, &a),
		             "Assert failed 0 ippool\\.cpp:[0-9]+");
		EXPECT_DEATH((void)ippool_hash(&a), "Assert failed 0 ippool\\.cpp:[0-9]+");
		/* Stepping such a value would write past the address. */
		EXPECT_DEATH(in46a_inc(&a), "Assert failed 0 ippool\\.cpp:[0-9]+");
	}
	/* The longest address is still hashed. */
	struct in46_addr a = ip("2001:db8::1");
	EXPECT_EQ(ippool_getip(pool, nullptr, &a), -1);
	ippool_free(pool);
}

} // namespace
