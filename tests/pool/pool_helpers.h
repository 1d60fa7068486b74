/* Shared pieces of the pool tests: prefixes from text, pool snapshots. */
#ifndef GW_TEST_POOL_HELPERS_H
#define GW_TEST_POOL_HELPERS_H

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>

/* A numeric prefix text as ippool_aton() reads it; never a host name. */
inline struct in46_prefix pfx(const char *text)
{
	struct in46_prefix p;
	size_t len = 0;

	memset(&p, 0, sizeof(p));
	EXPECT_EQ(ippool_aton(&p.addr, &len, text, 0), 0) << text;
	p.prefixlen = (uint8_t)len;
	return p;
}

inline struct in46_addr ip(const char *text)
{
	return pfx(text).addr;
}

/* A /64 value (length 8) from an IPv6 text. */
inline struct in46_addr ip64(const char *text)
{
	struct in46_addr a = ip(text);

	a.len = 8;
	return a;
}

inline std::string ntoa(const struct in46_addr &a)
{
	return in46a_ntoa(&a);
}

inline bool same_addr(const struct in46_addr &a, const struct in46_addr &b)
{
	return a.len == b.len && memcmp(&a.v6, &b.v6, sizeof(a.v6)) == 0;
}

/*
 * Everything a pool operation may change: the record, every member and every
 * chain head. Two snapshots compare equal when the operation between them
 * left the pool as it was.
 */
struct PoolSnapshot {
	struct ippool record;
	std::vector<struct ippool_member> members;
	std::vector<struct ippool_member *> buckets;

	explicit PoolSnapshot(const struct ippool *p)
	    : record(*p), members(p->members, p->members + p->listsize),
	      buckets(p->buckets, p->buckets + p->bucketcount)
	{
	}

	static bool same_member(const struct ippool_member &a, const struct ippool_member &b)
	{
		return same_addr(a.addr, b.addr) && a.owner == b.owner && a.inuse == b.inuse &&
		       a.hashnext == b.hashnext && a.prev == b.prev && a.next == b.next &&
		       a.userdata == b.userdata;
	}

	bool operator==(const PoolSnapshot &o) const
	{
		const struct ippool &a = record;
		const struct ippool &b = o.record;

		if (a.listsize != b.listsize || a.dynallowed != b.dynallowed ||
		    a.statallowed != b.statallowed || !same_addr(a.statnet, b.statnet) ||
		    a.statnetlen != b.statnetlen || a.members != b.members ||
		    a.bucketcount != b.bucketcount || a.bucketbits != b.bucketbits ||
		    a.bucketmask != b.bucketmask || a.buckets != b.buckets ||
		    a.firstdyn != b.firstdyn || a.lastdyn != b.lastdyn ||
		    a.firststat != b.firststat || a.laststat != b.laststat)
			return false;
		for (size_t i = 0; i < members.size(); i++) {
			if (!same_member(members[i], o.members[i]))
				return false;
		}
		return buckets == o.buckets;
	}
};

#endif
