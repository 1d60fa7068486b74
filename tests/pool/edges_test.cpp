// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The pool at its edges: lookups at the first and last member of each range
// and one past them, at blacklisted offsets and behind them, for IPv6 at the
// static members, in the /64s behind a blacklisted one and with keys of
// every length; the statistics after a reset, counter by counter, and in a
// caller's record that ends where the first version of the record ends; the
// walk given a member of another pool.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/ippool.h>
#include "log_capture.h"
#include "pool_check.h"
#include "pool_helpers.h"

namespace
{

struct Pool {
	ippool *p = nullptr;
	Pool(const char *dyn, const char *stat, int flags, const std::vector<const char *> &black)
	{
		in46_prefix d = dyn ? pfx(dyn) : in46_prefix{};
		in46_prefix s = stat ? pfx(stat) : in46_prefix{};
		std::vector<in46_prefix> bl;
		for (const char *b : black)
			bl.push_back(pfx(b));
		EXPECT_EQ(ippool_new(&p, dyn ? &d : nullptr, stat ? &s : nullptr, flags,
		                     bl.empty() ? nullptr : bl.data(), bl.size()),
		          0);
	}
	~Pool()
	{
		ippool_free(p);
	}
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;
};

// The member a lookup must find, by a walk over every slot: the one whose
// address equals key over key's length (a full IPv6 address also matches
// the /64 member holding it when no static member holds it).
const ippool_member *by_walk(const ippool *p, const in46_addr &key)
{
	auto equal = [](const in46_addr &a, const in46_addr &b, size_t n) {
		return std::memcmp(&a.v6, &b.v6, n) == 0;
	};
	for (uint32_t i = 0; i < p->listsize; i++) {
		const ippool_member &m = p->members[i];
		if (m.addr.len == key.len && equal(m.addr, key, key.len))
			return &m;
	}
	if (key.len == 16)
		for (uint32_t i = 0; i < p->listsize; i++)
			if (p->members[i].addr.len == 8 && equal(p->members[i].addr, key, 8))
				return &p->members[i];
	return nullptr;
}

struct Probe {
	const char *addr;
	int len;           /* the key's length: 4, 8 or 16 */
	const char *found; /* the member's address as text, or nullptr for none */
};

struct LookupCase {
	const char *name;
	const char *dyn, *stat;
	int flags;
	std::vector<const char *> blacklist;
	std::vector<const char *> statics; /* taken before the lookups */
	std::vector<Probe> probes;
};

const std::vector<LookupCase> lookup_cases = {
        {"IPv4, blacklist inside and at the ends, static range",
         "10.0.0.0/28",
         "10.1.0.0/30",
         IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST,
         {"10.0.0.1", "10.0.0.5", "10.0.0.6", "10.0.0.14"},
         {"10.1.0.0", "10.1.0.3"},
         {
                 {"10.0.0.0", 4, nullptr},      /* the network: skipped */
                 {"9.255.255.255", 4, nullptr}, /* before the range */
                 {"10.0.0.1", 4, nullptr},      /* blacklisted first offset */
                 {"10.0.0.2", 4, "10.0.0.2"},   /* the first member */
                 {"10.0.0.4", 4, "10.0.0.4"},   /* the last before the blacklisted pair */
                 {"10.0.0.5", 4, nullptr},
                 {"10.0.0.6", 4, nullptr},
                 {"10.0.0.7", 4, "10.0.0.7"},   /* the first behind it, by rank */
                 {"10.0.0.13", 4, "10.0.0.13"}, /* the last member */
                 {"10.0.0.14", 4, nullptr},     /* blacklisted last offset */
                 {"10.0.0.15", 4, nullptr},     /* the broadcast: skipped */
                 {"10.0.0.16", 4, nullptr},     /* one past the range */
                 {"10.1.0.0", 4, "10.1.0.0"},   /* the first static member */
                 {"10.1.0.3", 4, "10.1.0.3"},   /* the last static member */
                 {"10.1.0.1", 4, nullptr},      /* a static address not taken */
                 {"10.0.255.255", 4, nullptr},  /* one before the static range */
                 {"10.1.0.4", 4, nullptr},      /* one past it */
         }},
        {"IPv4, no blacklist: the direct index to its end",
         "10.0.0.0/29",
         nullptr,
         0,
         {},
         {},
         {
                 {"10.0.0.0", 4, "10.0.0.0"},
                 {"10.0.0.7", 4, "10.0.0.7"},
                 {"10.0.0.8", 4, nullptr},
                 {"9.255.255.255", 4, nullptr},
         }},
        {"IPv6 /64s from a /61, blacklisted /64s, static range",
         "2001:db8::/61",
         "2001:db8:1::/126",
         0,
         {"2001:db8:0:0::", "2001:db8:0:3::", "2001:db8:0:4::"},
         {"2001:db8:1::", "2001:db8:1::3"},
         {
                 {"2001:db8::", 16, nullptr},               /* blacklisted first /64 */
                 {"2001:db8:0:1::1", 16, "2001:db8:0:1::"}, /* the first member */
                 {"2001:db8:0:1::", 8, "2001:db8:0:1::"},   /* the same as a /64 */
                 {"2001:db8:0:2:ffff:ffff:ffff:ffff", 16, "2001:db8:0:2::"},
                 {"2001:db8:0:3::1", 16, nullptr},          /* blacklisted */
                 {"2001:db8:0:4::", 8, nullptr},            /* blacklisted, as a /64 */
                 {"2001:db8:0:5::9", 16, "2001:db8:0:5::"}, /* the /64 rest, by rank */
                 {"2001:db8:0:5::", 8, "2001:db8:0:5::"},
                 {"2001:db8:0:7:1::", 16, "2001:db8:0:7::"}, /* the last member */
                 {"2001:db8:0:8::", 16, nullptr},            /* one past the range */
                 {"2001:db8:0:8::", 8, nullptr},
                 {"2001:db7:ffff:ffff::1", 16, nullptr}, /* one before it */
                 {"2001:db8:1::", 16, "2001:db8:1::"},   /* the first static member */
                 {"2001:db8:1::3", 16, "2001:db8:1::3"}, /* the last static member */
                 {"2001:db8:1::2", 16, nullptr},         /* static, not taken */
                 {"2001:db8:1::4", 16, nullptr},         /* one past the static range */
                 {"10.0.0.1", 4, nullptr},               /* the other family */
         }},
        {"IPv6, one /64 and no static range",
         "2001:db8:5::/64",
         nullptr,
         0,
         {},
         {},
         {
                 {"2001:db8:5::", 16, "2001:db8:5::"},
                 {"2001:db8:5:0:ffff:ffff:ffff:ffff", 16, "2001:db8:5::"},
                 {"2001:db8:5:1::", 16, nullptr},
                 {"2001:db8:4:ffff:ffff:ffff:ffff:ffff", 16, nullptr},
                 {"2001:db8:5::", 8, "2001:db8:5::"},
         }},
};

TEST(PoolEdges, LookupsAtTheEdgesOfEachRange)
{
	LogCapture log;
	for (const LookupCase &c : lookup_cases) {
		SCOPED_TRACE(c.name);
		Pool pool(c.dyn, c.stat, c.flags, c.blacklist);
		ASSERT_NE(pool.p, nullptr);
		for (const char *s : c.statics) {
			ippool_member *m = nullptr;
			in46_addr a = ip(s);
			ASSERT_EQ(ippool_newip(pool.p, &m, &a, 1), 0) << s;
		}
		for (const Probe &pr : c.probes) {
			SCOPED_TRACE(std::string(pr.addr) + " len " + std::to_string(pr.len));
			in46_addr key = ip(pr.addr);
			key.len = (uint8_t)pr.len;
			const ippool_member *want = by_walk(pool.p, key);
			if (pr.found) {
				ASSERT_NE(want, nullptr) << "the walk finds no member";
				EXPECT_EQ(ntoa(want->addr), pr.found);
			} else {
				EXPECT_EQ(want, nullptr) << ntoa(want->addr);
			}
			ippool_member *got = reinterpret_cast<ippool_member *>(1);
			EXPECT_EQ(ippool_getip(pool.p, &got, &key), want ? 0 : -1);
			EXPECT_EQ(got, want);
			if (pr.len == 4) {
				EXPECT_EQ(ippool_getip4(pool.p, key.v4), want);
			}
			if (pr.len == 16) {
				EXPECT_EQ(ippool_getip6(pool.p, &key.v6), want);
			}
		}
		struct ippool_stats st;
		st.size = sizeof(st);
		ASSERT_EQ(ippool_stats(pool.p, &st), 0);
		EXPECT_EQ(pool_check(pool.p, (long)st.dynamic_members), "");
	}
}

// Every counter given a value, then a reset: the documented rule, field by
// field, and the counts going on from there.
TEST(PoolEdges, StatisticsAfterAResetCounterByCounter)
{
	LogCapture log;
	struct Step {
		const char *addr; /* request, or nullptr: give back held[0] twice */
		int wantstatic;
		int rc;
	};
	struct Case {
		const char *name, *dyn, *stat;
		std::vector<Step> steps;
		/* before the reset, then after it */
		std::vector<uint64_t> before, after;
	};
	// Fields in record order from dynamic_members to unknown_pdp_address_or_type.
	const std::vector<Case> cases = {
	        {"both parts",
	         "10.0.0.0/31",
	         "10.1.0.0/31",
	         {{"::", 0, -220},
	          {"0.0.0.0", 0, 0},
	          {"0.0.0.0", 0, 0},
	          {"0.0.0.0", 0, -211},
	          {"10.1.0.1", 1, 0},
	          {"10.1.0.1", 1, -204},
	          {"10.9.0.1", 1, -1},
	          {nullptr, 0, 0}},
	         {2, 2, 1, 1, 2, 1, 3, 1, 1, 1, 0, 1, 1, 1},
	         {2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
	        {"static part only",
	         nullptr,
	         "10.1.0.0/31",
	         {{"0.0.0.0", 0, -200}, {"10.1.0.0", 1, 0}, {nullptr, 0, 0}, {"10.1.0.1", 1, 0}},
	         {0, 2, 0, 1, 0, 1, 2, 1, 1, 0, 1, 0, 0, 0},
	         {0, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
	};
	auto fields = [](const struct ippool_stats &st) {
		return std::vector<uint64_t>{st.dynamic_members,
		                             st.static_members,
		                             st.dynamic_in_use,
		                             st.static_in_use,
		                             st.dynamic_peak,
		                             st.static_peak,
		                             st.allocations,
		                             st.releases,
		                             st.release_failures,
		                             st.refused,
		                             st.service_not_supported,
		                             st.system_failure,
		                             st.all_dynamic_addresses_occupied,
		                             st.unknown_pdp_address_or_type};
	};
	auto now = [&](ippool *p) {
		struct ippool_stats st;
		std::memset(&st, 0xa5, sizeof(st));
		st.size = sizeof(st);
		EXPECT_EQ(ippool_stats(p, &st), 0);
		return fields(st);
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Pool pool(c.dyn, c.stat, 0, {});
		std::vector<ippool_member *> held;
		for (const Step &s : c.steps) {
			if (!s.addr) {
				ASSERT_EQ(ippool_freeip(pool.p, held[0]), 0);
				EXPECT_EQ(ippool_freeip(pool.p, held[0]), -1);
				held.erase(held.begin());
				continue;
			}
			ippool_member *m = nullptr;
			in46_addr a = ip(s.addr);
			ASSERT_EQ(ippool_newip(pool.p, &m, &a, s.wantstatic), s.rc) << s.addr;
			if (s.rc == 0)
				held.push_back(m);
		}
		EXPECT_EQ(now(pool.p), c.before);
		ASSERT_EQ(ippool_stats_reset(pool.p), 0);
		EXPECT_EQ(now(pool.p), c.after);
		// From the reset on: one more member given back and taken again.
		std::vector<uint64_t> next = c.after;
		ippool_member *m = held.back();
		bool dynamic = m->inuse == 1;
		in46_addr again = m->addr;
		ASSERT_EQ(ippool_freeip(pool.p, m), 0);
		ASSERT_EQ(ippool_newip(pool.p, &m, &again, dynamic ? 0 : 1), 0);
		next[6] = 1; /* allocations */
		next[7] = 1; /* releases */
		EXPECT_EQ(now(pool.p), next) << "the peaks hold, the counters count from 0";
	}
}

// The caller's record decides how much is written: exactly its size, the
// bytes after it in the caller's buffer untouched, refused below the first
// version's size with nothing written.
TEST(PoolEdges, StatisticsIntoRecordsOfEverySize)
{
	Pool pool("10.0.0.0/30", nullptr, 0, {});
	ippool_member *m = nullptr;
	in46_addr any = ip("0.0.0.0");
	ASSERT_EQ(ippool_newip(pool.p, &m, &any, 0), 0);
	const size_t full = sizeof(struct ippool_stats);
	for (size_t size :
	     {IPPOOL_STATS_SIZE_V1 - 1, IPPOOL_STATS_SIZE_V1, full, full + 8, full + 64}) {
		SCOPED_TRACE(size);
		std::vector<unsigned char> buf(full + 128, 0x5a);
		struct ippool_stats st;
		std::memcpy(&st, buf.data(), sizeof(st));
		st.size = size;
		std::memcpy(buf.data(), &st.size, sizeof(st.size));
		auto *rec = reinterpret_cast<struct ippool_stats *>(buf.data());
		const int rc = ippool_stats(pool.p, rec);
		const size_t filled = size < IPPOOL_STATS_SIZE_V1 ? 0 : std::min(size, full);
		EXPECT_EQ(rc, filled ? 0 : -1);
		EXPECT_EQ(rec->size, filled ? filled : size);
		if (filled) {
			EXPECT_EQ(rec->dynamic_members, 4u);
			EXPECT_EQ(rec->dynamic_in_use, 1u);
			EXPECT_EQ(rec->allocations, 1u);
		}
		for (size_t i = filled ? filled : sizeof(size_t); i < buf.size(); i++)
			ASSERT_EQ(buf[i], 0x5a) << "byte " << i << " written";
	}
}

// The walk given a member of another pool (in use there, at a slot before
// members in use here) ends: it is no cursor into this pool. So does the
// C++ walk's step, and the release of such a member is refused and counted.
TEST(PoolEdges, TheWalkGivenAMemberOfAnotherPoolEnds)
{
	LogCapture log;
	for (bool other_first : {true, false}) {
		SCOPED_TRACE(other_first ? "other pool made first" : "other pool made second");
		Pool *a = nullptr, *b = nullptr;
		Pool one("10.0.0.0/29", nullptr, 0, {}), two("10.2.0.0/29", nullptr, 0, {});
		a = other_first ? &two : &one;
		b = other_first ? &one : &two;
		in46_addr any = ip("0.0.0.0");
		ippool_member *ma[4], *mb;
		for (auto &m : ma)
			ASSERT_EQ(ippool_newip(a->p, &m, &any, 0), 0);
		ASSERT_EQ(ippool_newip(b->p, &mb, &any, 0), 0);
		ASSERT_EQ(mb, &b->p->members[0]);
		EXPECT_EQ(ippool_inuse_next(a->p, mb), nullptr);
		EXPECT_EQ(ippool_inuse_next(a->p, &b->p->members[b->p->listsize - 1]), nullptr);
		EXPECT_EQ(ippool_inuse_next(a->p, ma[0]), ma[1]) << "a member of its own pool";
		EXPECT_EQ(ippool_freeip(a->p, mb), -1);
		struct ippool_stats st;
		st.size = sizeof(st);
		ASSERT_EQ(ippool_stats(a->p, &st), 0);
		EXPECT_EQ(st.release_failures, 1u);
		EXPECT_EQ(st.dynamic_in_use, 4u);
		ASSERT_EQ(ippool_stats(b->p, &st), 0);
		EXPECT_EQ(st.dynamic_in_use, 1u) << "the other pool's member stays in use";
		EXPECT_EQ(mb->inuse, 1);
	}
}

} // namespace
