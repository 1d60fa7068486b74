// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <gwcore/ippool.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>

#include <velacore/logging.h>
#include <velacore/utils.h>

#include <gwcore/debug.h>
#include <gwcore/lookup.h>

#include "gw_bytes.h"
#include "gw_guard.h"
#include "gw_lookup2.h"
#include "ippool_index.h"
#include "ippool_stats.h"

static_assert(sizeof(size_t) == 8, "prefix lengths are unsigned 64-bit sizes");

/* Failure reports and the one detail note. */
enum { LOGL_POOL_NOTE = 1, LOGL_POOL_ERROR = 7 };

#define POOL_LOG(level, ...) logp2(DIP, level, __FILE__, __LINE__, 0, __VA_ARGS__)

/*
 * A refusal of a request: its message logged, its result returned. Kept out
 * of line so that the paths that hand out a member stay free of the call.
 */
static __attribute__((noinline, cold)) int refuse(int rc, int line, const char *msg)
{
	logp2(DIP, LOGL_POOL_ERROR, __FILE__, line, 0, "%s", msg);
	return rc;
}

#define POOL_REFUSE(rc, msg) refuse(rc, __LINE__, msg)

/* Both empty free lists refuse with this line; ippool_strerror() gives it without the newline. */
static const char msg_no_more[] = "No more IP addresses available\n";

/*
 * The address part of a prefix text (up to slash, or all of it), numeric or
 * resolved, with its family's full prefix length; -1 (logged) when it is no
 * address. The caller's text stays as it is: the address part is a copy.
 */
/*
 * A copy of the first n bytes of text as a C text, from malloc() so that an
 * allocation failure is the pool's own (and the failure tests can make it).
 */
static char *copy_text(const char *text, size_t n)
{
	char *copy = (char *)malloc(n + 1);

	if (copy) {
		memcpy(copy, text, n);
		copy[n] = '\0';
	}
	return copy;
}

static int aton_address(const char *pool, const char *slash, struct in46_addr *addr,
                        size_t *prefixlen)
{
	char *addrstr = copy_text(pool, slash ? (size_t)(slash - pool) : strlen(pool));
	struct addrinfo hints;
	struct addrinfo *ai;
	int gai;

	memset(&hints, 0, sizeof(hints));
	hints.ai_socktype = SOCK_DGRAM;
	gai = addrstr ? getaddrinfo(addrstr, nullptr, &hints, &ai) : EAI_MEMORY;
	free(addrstr);
	/* Out of memory is no verdict on the text: said apart from a bad address. */
	if (gai == EAI_MEMORY) {
		POOL_LOG(LOGL_POOL_ERROR, "Failed to allocate memory for the address text\n");
		return -1;
	}
	if (gai != 0) {
		POOL_LOG(LOGL_POOL_ERROR, "Bad address\n");
		return -1;
	}
	/* The whole record: bytes past the address are zero, never the caller's. */
	memset(addr, 0, sizeof(*addr));
	if (ai->ai_family == AF_INET) {
		*prefixlen = 32;
		addr->len = 4;
		addr->v4 = ((const struct sockaddr_in *)ai->ai_addr)->sin_addr;
	} else {
		*prefixlen = 128;
		addr->len = 16;
		addr->v6 = ((const struct sockaddr_in6 *)ai->ai_addr)->sin6_addr;
	}
	freeaddrinfo(ai);
	return 0;
}

extern "C" int ippool_aton(struct in46_addr *addr, size_t *prefixlen, const char *pool, int number)
{
	(void)number;
	if (!addr || !prefixlen || !pool) {
		POOL_LOG(LOGL_POOL_ERROR, "No prefix text or output given\n");
		return -1;
	}
	const char *slash = strchr(pool, '/');
	const char *lenstr = slash ? slash + 1 : nullptr;

	if (lenstr && *lenstr == '\0') {
		POOL_LOG(LOGL_POOL_ERROR, "Empty prefix length specified\n");
		return -1;
	}
	if (aton_address(pool, slash, addr, prefixlen) != 0)
		return -1;
	if (lenstr) {
		char *end;

		/* A negative length wraps to a huge one and is caught below. */
		*prefixlen = (size_t)strtol(lenstr, &end, 10);
		if (*end != '\0') {
			POOL_LOG(LOGL_POOL_ERROR, "Prefixlen is not an int\n");
			return -1;
		}
	}
	if (*prefixlen > (size_t)addr->len * 8) {
		POOL_LOG(LOGL_POOL_ERROR, "Perfixlen too big\n");
		return -1;
	}
	return 0;
}

extern "C" void in46a_inc(struct in46_addr *addr)
{
	/* Longer would step bytes past the address. */
	if (addr->len > sizeof(addr->v6))
		VELA_ASSERT(0);
	for (int i = (int)addr->len - 1; i >= 0; i--) {
		if (++addr->v6.s6_addr[i] != 0)
			break;
	}
}

static inline uint64_t ippool_hash4(const struct in_addr *addr)
{
	return gw_lookup2_4(&addr->s_addr);
}

/* Any other length: the general form, which never runs in a pool of valid members. */
static __attribute__((noinline)) uint64_t hash_other(const struct in6_addr *addr, uint32_t len)
{
	/* A longer key would read past the address. */
	if (len > sizeof(addr->s6_addr))
		VELA_ASSERT(0);
	return lookup(addr->s6_addr, len, 0);
}

static inline uint64_t ippool_hash6(const struct in6_addr *addr, uint32_t len)
{
	if (len == 8)
		return gw_lookup2_8(addr->s6_addr);
	if (len == 16)
		return gw_lookup2_16(addr->s6_addr);
	return hash_other(addr, len);
}

static inline uint64_t addr_hash(const struct in46_addr *addr)
{
	if (addr->len == 4)
		return ippool_hash4(&addr->v4);
	return ippool_hash6(&addr->v6, addr->len);
}

extern "C" uint64_t ippool_hash(const struct in46_addr *addr)
{
	return addr_hash(addr);
}

static inline struct ippool_member **bucket_of(struct ippool *pool, const struct in46_addr *addr)
{
	return &pool->buckets[addr_hash(addr) & pool->bucketmask];
}

/* ippool_hashadd() as the pool's own requests use it: the index stays as it is. */
static int hash_file(struct ippool *pool, struct ippool_member *member)
{
	struct ippool_member **link = bucket_of(pool, &member->addr);

	/* Filing at the tail keeps each chain in filing order. */
	while (*link)
		link = &(*link)->hashnext;
	*link = member;
	return 0;
}

/* ippool_hashdel() as the pool's own releases use it: the index stays as it is. */
static int hash_unfile(struct ippool *pool, struct ippool_member *member)
{
	struct ippool_member **link = bucket_of(pool, &member->addr);

	while (*link && *link != member)
		link = &(*link)->hashnext;
	if (!*link) {
		POOL_LOG(LOGL_POOL_ERROR,
		         "ippool_hashdel: Tried to delete member not in hash table\n");
		return -1;
	}
	*link = member->hashnext;
	return 0;
}

/*
 * A chain changed from outside may hold what the index does not know of, or
 * lack a dynamic member it points to: lookups walk the chains from then on.
 */
static int refuse_pool(const struct ippool *pool);

/* Why a chain call cannot go ahead: 0 when it can, else the refusal (logged). */
static int refuse_chain_call(const struct ippool *pool, const struct ippool_member *member)
{
	if (!pool || !pool->buckets)
		return refuse_pool(pool);
	if (!member)
		return POOL_REFUSE(IPPOOL_REFUSED, "No member given\n");
	return 0;
}

extern "C" int ippool_hashadd(struct ippool *pool, struct ippool_member *member)
{
	GWCORE_GUARD(pool, "pool");
	int rc = refuse_chain_call(pool, member);

	if (rc != 0)
		return rc;
	pool_index_off(pool);
	return hash_file(pool, member);
}

extern "C" int ippool_hashdel(struct ippool *pool, struct ippool_member *member)
{
	GWCORE_GUARD(pool, "pool");
	int rc = refuse_chain_call(pool, member);

	if (rc != 0)
		return rc;
	rc = hash_unfile(pool, member);

	if (rc == 0)
		pool_index_off(pool);
	return rc;
}

/*
 * Whether m matches addr over the shorter length, when they are not both
 * IPv4 (that case is compared inline by the callers); a member of the other
 * family never does.
 */
static __attribute__((noinline)) bool other_matches(const struct ippool_member *m,
                                                    const struct in46_addr *addr)
{
	return !gw_mixed_families(m->addr.len, addr->len) && in46a_prefix_equal(&m->addr, addr);
}

static struct ippool_member *chain_find_rest(struct ippool_member *head,
                                             const struct in46_addr *addr);

/* The first member of the chain from head that equals addr over the shorter length. */
static inline struct ippool_member *chain_find(struct ippool_member *head,
                                               const struct in46_addr *addr)
{
	for (struct ippool_member *m = head; m; m = m->hashnext) {
		if (m->addr.len == 4 && addr->len == 4) {
			if (m->addr.v4.s_addr == addr->v4.s_addr)
				return m;
		} else if (other_matches(m, addr)) {
			return m;
		}
	}
	return nullptr;
}

static __attribute__((noinline)) struct ippool_member *chain_find_rest(struct ippool_member *head,
                                                                       const struct in46_addr *addr)
{
	return chain_find(head, addr);
}

/*
 * chain_find() for an IPv4 key, the hot case: one word compared per member,
 * and the walk goes on in chain_find() from the first member that is not
 * IPv4. That keeps the hot loop free of calls, so it needs no saved registers.
 */
static inline struct ippool_member *find4(const struct ippool *pool, const struct in46_addr *addr)
{
	const uint32_t key = addr->v4.s_addr;

	for (struct ippool_member *m = pool->buckets[ippool_hash4(&addr->v4) & pool->bucketmask]; m;
	     m = m->hashnext) {
		if (m->addr.len != 4)
			return chain_find_rest(m, addr);
		if (m->addr.v4.s_addr == key)
			return m;
	}
	return nullptr;
}

/* The /64 member whose 8 bytes are the first 8 of v6, filed under their hash. */
static inline struct ippool_member *find64(const struct ippool *pool, const struct in6_addr *v6)
{
	const uint64_t key = gw_load64be(v6->s6_addr);

	for (struct ippool_member *m = pool->buckets[gw_lookup2_8(v6->s6_addr) & pool->bucketmask];
	     m; m = m->hashnext) {
		if (m->addr.len == 8 && gw_load64be(m->addr.v6.s6_addr) == key)
			return m;
	}
	return nullptr;
}

/*
 * A full IPv6 address is filed under its 16 bytes when a static member holds
 * it, while the /64 dynamic member that contains it is filed under 8 bytes.
 * Looking in both chains keeps each lookup to two short chains, where filing
 * every static member of a /64 under the /64's hash would make one long one.
 * Only a static request within an IPv6 static range files a 16-byte member,
 * so a pool without such a range has only the /64 chain to look in.
 */
static __attribute__((noinline)) struct ippool_member *pool_find6(struct ippool *pool,
                                                                  const struct in46_addr *addr)
{
	struct ippool_member *m;

	if (addr->len != 16)
		return chain_find(*bucket_of(pool, addr), addr);
	if (pool->statnet.len == 16) {
		m = chain_find(pool->buckets[gw_lookup2_16(addr->v6.s6_addr) & pool->bucketmask],
		               addr);
		if (m)
			return m;
	}
	return find64(pool, &addr->v6);
}

/* find4() for an IPv4 key (network order) given as a number. */
static __attribute__((noinline)) struct ippool_member *chain_find4(struct ippool *pool,
                                                                   uint32_t key)
{
	struct in46_addr addr = {};

	addr.len = 4;
	addr.v4.s_addr = key;
	return find4(pool, &addr);
}

/*
 * What the index cannot settle for an IPv4 key (network order): a slot
 * behind a blacklisted offset by its rank; then, as only a static member can
 * hold an address that no dynamic member has, the chain when the pool has
 * static slots; the chain alone when the index is off or of the other family.
 */
static __attribute__((noinline)) struct ippool_member *lookup4_rest(struct ippool *pool,
                                                                    uint32_t key)
{
	const struct pool_index *ix = pool_index_of(pool);

	if (ix->len != 4)
		return chain_find4(pool, key);

	const uint64_t off = (uint32_t)(ntohl(key) - (uint32_t)ix->base);
	/* Beyond the last member's offset no rank can bring the slot below count. */
	if (off < ix->count + (uint64_t)ix->nskip) {
		const uint64_t i = ix->nskip > 0 ? pool_index_slot(ix, off) : off;

		if (i < ix->count && pool->members[i].addr.v4.s_addr == key)
			return &pool->members[i];
	}
	return pool->listsize == ix->count ? nullptr : chain_find4(pool, key);
}

/*
 * The dynamic member of an IPv4 key (network order) when no blacklisted
 * offset lies below the key's: the slot at its offset, confirmed by one
 * compare. NULL leaves the answer to lookup4_rest().
 */
static inline struct ippool_member *direct4(struct ippool *pool, uint32_t key)
{
	const struct pool_index *ix = pool_index_of(pool);
	const uint32_t off = ntohl(key) - (uint32_t)ix->base;

	return off < ix->direct4 && pool->members[off].addr.v4.s_addr == key ? &pool->members[off]
	                                                                     : nullptr;
}

/* find4() by the direct index. */
static inline struct ippool_member *lookup4(struct ippool *pool, uint32_t key)
{
	struct ippool_member *m = direct4(pool, key);

	return m ? m : lookup4_rest(pool, key);
}

/*
 * What the index cannot settle for a /64: a slot behind a blacklisted
 * offset by its rank. Only dynamic members have length 8, so with the index
 * on its answer is the whole answer; the chain when it is off.
 */
static __attribute__((noinline)) struct ippool_member *lookup64_rest(struct ippool *pool,
                                                                     const struct in6_addr *v6)
{
	const struct pool_index *ix = pool_index_of(pool);
	const uint64_t key = gw_load64be(v6->s6_addr);

	if (ix->len == 8) {
		uint64_t i = pool_index_slot(ix, key - ix->base);

		if (i < ix->count && gw_load64be(pool->members[i].addr.v6.s6_addr) == key)
			return &pool->members[i];
		return nullptr;
	}
	return find64(pool, v6);
}

/* direct4() for the /64 of an IPv6 address. */
static inline struct ippool_member *direct64(struct ippool *pool, const struct in6_addr *v6)
{
	const struct pool_index *ix = pool_index_of(pool);
	const uint64_t key = gw_load64be(v6->s6_addr);
	const uint64_t off = key - ix->base;

	return off < ix->direct64 && gw_load64be(pool->members[off].addr.v6.s6_addr) == key
	               ? &pool->members[off]
	               : nullptr;
}

/* find64() by the direct index. */
static inline struct ippool_member *lookup64(struct ippool *pool, const struct in6_addr *v6)
{
	struct ippool_member *m = direct64(pool, v6);

	return m ? m : lookup64_rest(pool, v6);
}

/*
 * chain_find() as lookups answer it: IPv4 keys and full IPv6 addresses by
 * the index where it can tell (a full IPv6 address in the chain of its 16
 * bytes first when an IPv6 static range may have filed it), other lengths
 * by their chain.
 */
static inline struct ippool_member *pool_find(struct ippool *pool, const struct in46_addr *addr)
{
	if (addr->len == 4)
		return lookup4(pool, addr->v4.s_addr);
	if (addr->len == 16 && pool->statnet.len != 16)
		return lookup64(pool, &addr->v6);
	if (addr->len == 16) {
		struct ippool_member *m = chain_find(
		        pool->buckets[gw_lookup2_16(addr->v6.s6_addr) & pool->bucketmask], addr);
		return m ? m : lookup64(pool, &addr->v6);
	}
	return pool_find6(pool, addr);
}

/* ippool_getip() for every key that the direct index does not answer at once. */
static __attribute__((noinline)) int getip_rest(struct ippool *pool, struct ippool_member **member,
                                                const struct in46_addr *addr)
{
	/* An IPv4 key has had its direct look already. */
	struct ippool_member *m =
	        addr->len == 4 ? lookup4_rest(pool, addr->v4.s_addr) : pool_find(pool, addr);

	if (member)
		*member = m;
	return m ? 0 : -1;
}

/*
 * A hit of the direct index returns at once; everything else goes on in
 * getip_rest(), so that the hit needs no saved register.
 */
extern "C" int ippool_getip(struct ippool *pool, struct ippool_member **member,
                            const struct in46_addr *addr)
{
	GWCORE_GUARD(pool, "pool");
	struct ippool_member *m = nullptr;

	/* NULL, or a pool that construction left half built: nothing to find. */
	if (!pool || !addr || !pool->buckets) {
		if (member)
			*member = nullptr;
		return -1;
	}
	if (addr->len == 4)
		m = direct4(pool, addr->v4.s_addr);
	else if (addr->len == 16 && pool->statnet.len != 16)
		m = direct64(pool, &addr->v6);
	if (!m)
		return getip_rest(pool, member, addr);
	if (member)
		*member = m;
	return 0;
}

extern "C" struct ippool_member *ippool_getip4(struct ippool *pool, struct in_addr addr)
{
	GWCORE_GUARD(pool, "pool");
	if (!pool || !pool->buckets)
		return nullptr;
	return lookup4(pool, addr.s_addr);
}

extern "C" struct ippool_member *ippool_getip6(struct ippool *pool, const struct in6_addr *addr)
{
	GWCORE_GUARD(pool, "pool");
	if (!pool || !addr || !pool->buckets)
		return nullptr;
	if (pool->statnet.len == 16) {
		struct in46_addr key = {};

		key.len = 16;
		key.v6 = *addr;
		return pool_find(pool, &key);
	}
	return lookup64(pool, addr);
}

/*
 * Entries of the other family are left out: over the 4 bytes that an IPv4
 * entry shares with a /64 it would match every /64 of a 2^32 range, and an
 * IPv6 entry would knock one IPv4 address out without being counted.
 */
static bool addr_in_prefix_list(const struct in46_addr *addr, const struct in46_prefix *list,
                                size_t list_size)
{
	for (size_t i = 0; i < list_size; i++) {
		if (!gw_mixed_families(addr->len, list[i].addr.len) &&
		    in46a_prefix_equal(addr, &list[i].addr))
			return true;
	}
	return false;
}

/* Whether entry is an IPv6 entry whose /64 lies among the count /64s from first on. */
static bool entry_in_span64(const struct in46_prefix *entry, uint64_t first, int64_t count)
{
	return entry->addr.len == 16 &&
	       gw_load64be(entry->addr.v6.s6_addr) - first < (uint64_t)count;
}

/* The plain count, for when no sorted copy can be had: each entry against those before it. */
static int64_t distinct_prefixes64_plain(uint64_t first, int64_t count,
                                         const struct in46_prefix *list, size_t list_size)
{
	int64_t found = 0;

	for (size_t i = 0; i < list_size; i++) {
		const uint8_t *p = list[i].addr.v6.s6_addr;
		bool repeat = false;

		if (!entry_in_span64(&list[i], first, count))
			continue;
		for (size_t j = 0; j < i && !repeat; j++)
			repeat = list[j].addr.len == 16 &&
			         memcmp(list[j].addr.v6.s6_addr, p, 8) == 0;
		if (!repeat)
			found++;
	}
	return found;
}

/*
 * Distinct /64s of IPv6 entries among the count /64s from start on: exactly
 * the /64s that filling skips, so the members end within the prefix. A
 * repeated /64 is counted once, as filling skips it once. A sorted copy of
 * the /64s (freed before returning) makes it O(n log n) in the entries.
 */
static int64_t blacklisted_prefixes64(const struct in46_addr *start, int64_t count,
                                      const struct in46_prefix *list, size_t list_size)
{
	const uint64_t first = gw_load64be(start->v6.s6_addr);
	size_t n = 0;
	uint64_t *v;
	int64_t found;

	for (size_t i = 0; i < list_size; i++)
		n += entry_in_span64(&list[i], first, count);
	if (n == 0)
		return 0;
	v = (uint64_t *)malloc(n * sizeof(*v));
	if (!v)
		return distinct_prefixes64_plain(first, count, list, list_size);
	n = 0;
	for (size_t i = 0; i < list_size; i++) {
		if (entry_in_span64(&list[i], first, count))
			v[n++] = gw_load64be(list[i].addr.v6.s6_addr);
	}
	std::sort(v, v + n);
	found = (int64_t)(std::unique(v, v + n) - v);
	free(v);
	return found;
}

/*
 * The number of bits that vary in the dynamic prefix (at most 30), or -1
 * (logged) when the prefix is out of bounds. start becomes the first
 * candidate address, as a /64 for IPv6.
 */
static int dynamic_bits(const struct in46_prefix *dyn, struct in46_addr *start)
{
	unsigned int width, wbits;

	/* Only the address's own bytes: the rest of the caller's record is never read. */
	memset(start, 0, sizeof(*start));
	start->len = dyn->addr.len;
	if (start->len <= sizeof(start->v6))
		memcpy(&start->v6, &dyn->addr.v6, start->len);
	if (start->len == 4) {
		width = 32;
		wbits = 32;
	} else if (start->len == 8 || start->len == 16) {
		width = 8 * start->len;
		wbits = 64;
	} else {
		POOL_LOG(LOGL_POOL_ERROR, "Dynamic address length not supported\n");
		return -1;
	}
	if (dyn->prefixlen > width) {
		POOL_LOG(LOGL_POOL_ERROR, "Dynamic prefix length above address width\n");
		return -1;
	}
	if (dyn->prefixlen > wbits) {
		POOL_LOG(LOGL_POOL_ERROR, "Dynamic IPv6 prefix longer than /64\n");
		return -1;
	}
	if (wbits - dyn->prefixlen > 30) {
		POOL_LOG(LOGL_POOL_ERROR, "Dynamic prefix too short for a pool\n");
		return -1;
	}
	/* An IPv6 pool hands out /64 prefixes. */
	if (start->len == 16)
		start->len = 8;
	return (int)(wbits - dyn->prefixlen);
}

/*
 * The dynamic count, or -1 (logged) when the construction is out of bounds.
 * start becomes the first candidate address, as a /64 for IPv6.
 */
static int64_t dynamic_count(const struct in46_prefix *dyn, int flags,
                             const struct in46_prefix *blacklist, size_t blacklist_size,
                             struct in46_addr *start)
{
	int bits = dynamic_bits(dyn, start);
	int64_t span, count;

	if (bits < 0)
		return -1;
	span = (int64_t)1 << bits;
	count = span;
	if (flags & IPPOOL_SKIP_NETWORK)
		count--;
	if (flags & IPPOOL_SKIP_BROADCAST)
		count--;
	if (start->len == 4) {
		/* As written, not masked: with host bits set no entry is counted. */
		for (size_t i = 0; i < blacklist_size; i++) {
			if (in46a_within_mask(&blacklist[i].addr, start, dyn->prefixlen))
				count--;
		}
	} else {
		count -= blacklisted_prefixes64(start, span, blacklist, blacklist_size);
	}
	if (count < 0) {
		POOL_LOG(LOGL_POOL_ERROR, "Flags and blacklist take the dynamic count below 0\n");
		return -1;
	}
	return count;
}

/* The static count, or -1 (logged) when the range is out of bounds. */
static int64_t static_count(const struct in46_prefix *stat)
{
	unsigned int width;

	if (stat->addr.len != 4 && stat->addr.len != 16) {
		POOL_LOG(LOGL_POOL_ERROR, "Static address length not supported\n");
		return -1;
	}
	width = 8 * stat->addr.len;
	if (stat->prefixlen > width) {
		POOL_LOG(LOGL_POOL_ERROR, "Static prefix length above address width\n");
		return -1;
	}
	if (width - stat->prefixlen >= 16)
		return IPPOOL_MAX_STATIC;
	return (int64_t)1 << (width - stat->prefixlen);
}

static void list_append(struct ippool_member **first, struct ippool_member **last,
                        struct ippool_member *member)
{
	member->prev = *last;
	member->next = nullptr;
	if (*last)
		(*last)->next = member;
	else
		*first = member;
	*last = member;
}

static void list_unlink(struct ippool_member **first, struct ippool_member **last,
                        struct ippool_member *member)
{
	/* Read once: the stores below could otherwise be taken to change them. */
	struct ippool_member *prev = member->prev;
	struct ippool_member *next = member->next;

	if (prev)
		prev->next = next;
	else
		*first = next;
	if (next)
		next->prev = prev;
	else
		*last = prev;
	member->prev = nullptr;
	member->next = nullptr;
}

/* What ippool_new() builds, decided before anything is allocated. */
struct pool_plan {
	struct in46_addr start; /* first candidate address, a /64 for IPv6; blank without */
	int64_t dynsize;        /* dynamic members */
	int64_t statsize;       /* static members */
};

/*
 * The counts and the start address of the pool to build, or -1 (logged)
 * when the construction is refused. Nothing is allocated here, so every
 * refusal comes before the first allocation.
 */
static int plan_pool(struct pool_plan *plan, const struct in46_prefix *dyn,
                     const struct in46_prefix *stat, int flags, const struct in46_prefix *blacklist,
                     size_t blacklist_size)
{
	memset(plan, 0, sizeof(*plan));
	if (!blacklist && blacklist_size > 0) {
		POOL_LOG(LOGL_POOL_ERROR, "No blacklist given for a blacklist size above 0\n");
		return -1;
	}
	for (size_t i = 0; i < blacklist_size; i++) {
		if (blacklist[i].addr.len != 4 && blacklist[i].addr.len != 16) {
			POOL_LOG(LOGL_POOL_ERROR,
			         "Blacklist entry is not an IPv4 or IPv6 address\n");
			return -1;
		}
	}
	if (dyn && dyn->addr.len != 0) {
		plan->dynsize = dynamic_count(dyn, flags, blacklist, blacklist_size, &plan->start);
		if (plan->dynsize < 0)
			return -1;
	}
	if (stat && stat->addr.len != 0) {
		plan->statsize = static_count(stat);
		if (plan->statsize < 0)
			return -1;
	}
	if (plan->dynsize + plan->statsize > (int64_t)IPPOOL_MAX_MEMBERS) {
		POOL_LOG(LOGL_POOL_ERROR, "Too many members for a pool\n");
		return -1;
	}
	return 0;
}

/*
 * Large arrays fresh from calloc() are still untouched mappings: advising
 * huge pages before the first write cuts the page faults of filling them and
 * the TLB misses of later lookups. Advice only; without it nothing changes.
 */
static void advise_huge_pages(void *start, size_t bytes)
{
	const uintptr_t huge = (uintptr_t)2 << 20;
	uintptr_t from = ((uintptr_t)start + huge - 1) & ~(huge - 1);
	uintptr_t to = ((uintptr_t)start + bytes) & ~(huge - 1);

	if (bytes >= 4 * huge && to > from)
		(void)madvise((void *)from, to - from, MADV_HUGEPAGE);
}

/* The smallest n with 2^n >= listsize (0 for an empty pool). */
static int bucket_bits_for(uint32_t listsize)
{
	int bits = 0;

	while (((uint32_t)1 << bits) < listsize)
		bits++;
	return bits;
}

/* The note for a blacklisted address that filling skips; its text only when it is written. */
static void note_blacklisted(const struct in46_addr *addr)
{
	if (vela_log_enabled(DIP, LOGL_POOL_NOTE))
		POOL_LOG(LOGL_POOL_NOTE, "addr blacklisted from pool: %s\n", in46a_ntoa(addr));
}

/*
 * The plain way to fill the dynamic part, for when the sorted view of the
 * blacklist cannot be had: each candidate address is compared with every
 * entry, and each member is filed at the tail of its chain. Same result.
 */
static void fill_dynamic_plain(struct ippool *p, const struct in46_addr *first, int64_t dynsize,
                               const struct in46_prefix *blacklist, size_t blacklist_size)
{
	struct in46_addr start = *first;

	for (int64_t i = 0; i < dynsize;) {
		struct ippool_member *m = &p->members[i];

		if (addr_in_prefix_list(&start, blacklist, blacklist_size)) {
			note_blacklisted(&start);
			in46a_inc(&start);
			continue;
		}
		m->addr = start;
		in46a_inc(&start);
		m->owner = p;
		list_append(&p->firstdyn, &p->lastdyn, m);
		ippool_hashadd(p, m);
		i++;
	}
}

/* A dynamic address as a number: IPv4 in 32 bits, a /64 (len 8) in 64. */
static inline uint64_t addr_value(const struct in46_addr *addr)
{
	return addr->len == 4 ? ntohl(addr->v4.s_addr) : gw_load64be(addr->v6.s6_addr);
}

/*
 * tmpl with its value set to v, modulo its width, as in46a_inc() steps it:
 * the bytes beyond the value (those of the prefix as written) stay.
 */
static inline void set_addr_value(struct in46_addr *dst, const struct in46_addr *tmpl, uint64_t v)
{
	*dst = *tmpl;
	if (tmpl->len == 4)
		dst->v4.s_addr = htonl((uint32_t)v);
	else
		gw_store64be(dst->v6.s6_addr, v);
}

/*
 * Sort the n offsets of v, each below bound, into ascending order; tmp has
 * room for n more. A long list of offsets below 2^33 is sorted by its digits
 * (three passes of 11 bits at most), in time linear in n.
 */
static void sort_offsets(uint64_t *v, uint64_t *tmp, size_t n, uint64_t bound)
{
	enum { digit_bits = 11, digits = 1 << digit_bits };
	const int bits = 64 - __builtin_clzll(bound | 1);
	uint64_t *from = v;
	uint64_t *to = tmp;

	if (n < 256 || bits > 3 * digit_bits) {
		std::sort(v, v + n);
		return;
	}
	for (int shift = 0; shift < bits; shift += digit_bits) {
		size_t count[digits] = {};
		size_t at = 0;

		for (size_t i = 0; i < n; i++)
			count[(from[i] >> shift) & (digits - 1)]++;
		for (size_t d = 0; d < digits; d++) {
			size_t c = count[d];

			count[d] = at;
			at += c;
		}
		for (size_t i = 0; i < n; i++)
			to[count[(from[i] >> shift) & (digits - 1)]++] = from[i];
		std::swap(from, to);
	}
	if (from != v)
		memcpy(v, from, n * sizeof(*v));
}

/*
 * The blacklist as filling from first sees it: the distinct offsets from
 * first (modulo the width) of the entries of the pool's family, ascending,
 * without those that filling cannot reach (at dynsize plus their number or
 * beyond). Returns their count with *view from malloc() (NULL when there is
 * no such entry), or -1 when the view cannot be allocated.
 */
static int64_t blacklist_view(const struct in46_addr *first, int64_t dynsize,
                              const struct in46_prefix *blacklist, size_t blacklist_size,
                              uint64_t **view)
{
	const uint64_t base = addr_value(first);
	const uint64_t width_mask = first->len == 4 ? 0xffffffffu : ~(uint64_t)0;
	size_t family = 0;
	size_t n = 0;
	uint64_t *v;

	*view = nullptr;
	for (size_t i = 0; i < blacklist_size; i++)
		family += !gw_mixed_families(first->len, blacklist[i].addr.len);
	if (family == 0)
		return 0;
	/* The view and, behind it, the room its sort needs. */
	v = (uint64_t *)malloc(2 * family * sizeof(*v));
	if (!v)
		return -1;
	for (size_t i = 0; i < blacklist_size; i++) {
		uint64_t off;

		if (gw_mixed_families(first->len, blacklist[i].addr.len))
			continue;
		off = (addr_value(&blacklist[i].addr) - base) & width_mask;
		if (off < (uint64_t)dynsize + family)
			v[n++] = off;
	}
	sort_offsets(v, v + family, n, (uint64_t)dynsize + family);
	n = (size_t)(std::unique(v, v + n) - v);
	*view = v;
	return (int64_t)n;
}

/* Whether the bytes of tmpl beyond its value are all zero, as calloc() left a member's. */
static bool tail_is_blank(const struct in46_addr *tmpl)
{
	static const uint8_t zero[sizeof(tmpl->v6)] = {};
	size_t from = tmpl->len == 4 ? 4 : 8;

	return memcmp(&tmpl->v6.s6_addr[from], zero, sizeof(tmpl->v6) - from) == 0;
}

/*
 * m's address: tmpl with the value v, as set_addr_value() gives it; with a
 * blank tail only the length and the value need storing into the zero-filled
 * member. Returns the address's hash.
 */
template <int LEN>
static inline uint64_t store_member_addr(struct ippool_member *m, const struct in46_addr *tmpl,
                                         uint64_t v, bool blank_tail)
{
	if (!blank_tail) {
		set_addr_value(&m->addr, tmpl, v);
	} else {
		m->addr.len = tmpl->len;
		if (LEN == 4)
			m->addr.v4.s_addr = htonl((uint32_t)v);
		else
			gw_store64be(m->addr.v6.s6_addr, v);
	}
	if (LEN == 4) {
		uint32_t key = htonl((uint32_t)v);
		return gw_lookup2_4(&key);
	}
	uint8_t key[8];
	gw_store64be(key, v);
	return gw_lookup2_8(key);
}

/* Bucket arrays up to this many heads (256 KiB) stay in cache while they are filled. */
static const uint32_t small_table = (uint32_t)1 << 15;

/* Slot i of dynsize, filed at the head of its chain and linked into the free list in slot order. */
static inline void link_dynamic(struct ippool *p, int64_t i, int64_t dynsize,
                                struct ippool_member **head)
{
	struct ippool_member *m = &p->members[i];

	m->owner = p;
	m->prev = i > 0 ? m - 1 : nullptr;
	m->next = i + 1 < dynsize ? m + 1 : nullptr;
	m->hashnext = *head;
	*head = m;
}

/*
 * The number of skip entries below the last member's offset, those that
 * filling meets, with a note for each in ascending order; *last becomes the
 * last member's offset from first.
 */
static int64_t skipped_before(const struct in46_addr *first, int64_t dynsize, const uint64_t *skip,
                              int64_t nskip, uint64_t *last)
{
	uint64_t off = (uint64_t)dynsize - 1;
	int64_t met = 0;

	while (met < nskip && skip[met] <= off) {
		off++;
		met++;
	}
	if (met > 0 && vela_log_enabled(DIP, LOGL_POOL_NOTE)) {
		for (int64_t j = 0; j < met; j++) {
			struct in46_addr a;

			set_addr_value(&a, first, addr_value(first) + skip[j]);
			note_blacklisted(&a);
		}
	}
	*last = off;
	return met;
}

/* Buckets that stay in cache: each slot hashed as it is filed. */
template <int LEN>
static void file_dynamic_small(struct ippool *p, const struct in46_addr *first, int64_t dynsize,
                               const uint64_t *skip, int64_t met, uint64_t off)
{
	const uint64_t base = addr_value(first);
	const bool blank_tail = tail_is_blank(first);

	for (int64_t i = dynsize - 1, j = met - 1; i >= 0; i--, off--) {
		while (j >= 0 && skip[j] == off) {
			off--;
			j--;
		}
		uint64_t h = store_member_addr<LEN>(&p->members[i], first, base + off, blank_tail);
		link_dynamic(p, i, dynsize, &p->buckets[h & p->bucketmask]);
	}
}

/*
 * Large tables: a lead cursor runs `ahead` slots in front, hashing each
 * value and prefetching its bucket, so that the bucket misses of a large
 * pool overlap instead of coming one after another.
 */
template <int LEN>
static void file_dynamic_ahead(struct ippool *p, const struct in46_addr *first, int64_t dynsize,
                               const uint64_t *skip, int64_t met, uint64_t off)
{
	enum { ahead = 16 };
	const uint64_t base = addr_value(first);
	const bool blank_tail = tail_is_blank(first);
	struct slot_hash {
		uint64_t off;
		uint64_t bucket;
	} ring[ahead];
	int64_t lead_j = met - 1;
	auto next = [&]() {
		while (lead_j >= 0 && skip[lead_j] == off) {
			off--;
			lead_j--;
		}
		slot_hash sh = {off--, 0};
		if (LEN == 4) {
			uint32_t key = htonl((uint32_t)(base + sh.off));
			sh.bucket = gw_lookup2_4(&key) & p->bucketmask;
		} else {
			uint8_t key[8];
			gw_store64be(key, base + sh.off);
			sh.bucket = gw_lookup2_8(key) & p->bucketmask;
		}
		__builtin_prefetch(&p->buckets[sh.bucket], 1);
		return sh;
	};
	for (int64_t k = 0; k < ahead && k < dynsize; k++)
		ring[k] = next();
	for (int64_t i = dynsize - 1, k = 0; i >= 0; i--, k = (k + 1) % ahead) {
		const slot_hash sh = ring[k];

		if (i >= ahead)
			ring[k] = next();
		store_member_addr<LEN>(&p->members[i], first, base + sh.off, blank_tail);
		link_dynamic(p, i, dynsize, &p->buckets[sh.bucket]);
	}
}

/*
 * file_dynamic_ahead() when filling meets no blacklisted offset: slot i has
 * offset i, so the lead cursor keeps only the bucket of each slot ahead.
 */
template <int LEN>
static void file_dynamic_ahead_unskipped(struct ippool *p, const struct in46_addr *first,
                                         int64_t dynsize)
{
	enum { ahead = 16 };
	const uint64_t base = addr_value(first);
	const bool blank_tail = tail_is_blank(first);
	uint32_t ring[ahead];
	auto bucket = [&](int64_t i) {
		uint32_t b;
		if (LEN == 4) {
			uint32_t key = htonl((uint32_t)(base + (uint64_t)i));
			b = (uint32_t)(gw_lookup2_4(&key) & p->bucketmask);
		} else {
			uint8_t key[8];
			gw_store64be(key, base + (uint64_t)i);
			b = (uint32_t)(gw_lookup2_8(key) & p->bucketmask);
		}
		__builtin_prefetch(&p->buckets[b], 1);
		return b;
	};
	for (int64_t k = 0; k < ahead && k < dynsize; k++)
		ring[k] = bucket(dynsize - 1 - k);
	for (int64_t i = dynsize - 1, k = 0; i >= 0; i--, k = (k + 1) % ahead) {
		const uint32_t b = ring[k];

		if (i >= ahead)
			ring[k] = bucket(i - ahead);
		store_member_addr<LEN>(&p->members[i], first, base + (uint64_t)i, blank_tail);
		link_dynamic(p, i, dynsize, &p->buckets[b]);
	}
}

/*
 * Slot i gets the i-th offset from first that skip (ascending, distinct)
 * does not hold. The slots are filled from the last to the first and each is
 * filed at the head of its chain, which leaves every chain in slot order, as
 * filing at the tail in slot order would; the free list is slot order.
 */
template <int LEN>
static void file_dynamic(struct ippool *p, const struct in46_addr *first, int64_t dynsize,
                         const uint64_t *skip, int64_t nskip)
{
	uint64_t last;
	int64_t met = skipped_before(first, dynsize, skip, nskip, &last);

	if (p->bucketcount <= small_table)
		file_dynamic_small<LEN>(p, first, dynsize, skip, met, last);
	else if (met == 0)
		file_dynamic_ahead_unskipped<LEN>(p, first, dynsize);
	else
		file_dynamic_ahead<LEN>(p, first, dynsize, skip, met, last);
	p->firstdyn = &p->members[0];
	p->lastdyn = &p->members[dynsize - 1];
}

/*
 * The first dynsize addresses from the start on that the blacklist does not
 * name, in slot order, each on the dynamic free list and in the hash, and a
 * note for each blacklisted address passed over, in ascending order. The
 * member array comes zero-filled from calloc(), so inuse and userdata need
 * no store. The sorted view of the blacklist is the only memory taken; the
 * direct index keeps it to rank offsets. Without it the plain method gives
 * the same pool, and lookups walk the chains.
 */
static void fill_dynamic(struct ippool *p, const struct pool_plan *plan, int flags,
                         const struct in46_prefix *blacklist, size_t blacklist_size)
{
	struct in46_addr start = plan->start;
	uint64_t *skip;
	int64_t nskip;

	if (plan->dynsize == 0)
		return;
	if (flags & IPPOOL_SKIP_NETWORK)
		in46a_inc(&start);
	nskip = blacklist_view(&start, plan->dynsize, blacklist, blacklist_size, &skip);
	if (nskip < 0) {
		fill_dynamic_plain(p, &start, plan->dynsize, blacklist, blacklist_size);
		return;
	}
	if (start.len == 4)
		file_dynamic<4>(p, &start, plan->dynsize, skip, nskip);
	else
		file_dynamic<8>(p, &start, plan->dynsize, skip, nskip);
	pool_index_build(p, &start, plan->dynsize, skip, nskip);
}

/*
 * The slots from first on, blank (calloc() left them all zero) and on the
 * static free list in slot order; not in the hash.
 */
static void fill_static(struct ippool *p, uint32_t first)
{
	for (uint32_t i = first; i < p->listsize; i++) {
		struct ippool_member *m = &p->members[i];

		m->owner = p;
		list_append(&p->firststat, &p->laststat, m);
	}
}

/*
 * The member and bucket arrays of p, zero-filled, for p->listsize members;
 * -1 (logged) when one cannot be had, with what was had left in p for
 * ippool_free().
 */
static int alloc_arrays(struct ippool *p)
{
	/* calloc(0) may give NULL, which is no failure for an empty pool. */
	p->members = (struct ippool_member *)calloc(p->listsize, sizeof(*p->members));
	if (!p->members && p->listsize > 0) {
		POOL_LOG(LOGL_POOL_ERROR, "Failed to allocate memory for members in ippool\n");
		return -1;
	}
	p->bucketbits = bucket_bits_for(p->listsize);
	p->bucketcount = (uint32_t)1 << p->bucketbits;
	p->bucketmask = p->bucketcount - 1;
	p->buckets = (struct ippool_member **)calloc(p->bucketcount, sizeof(*p->buckets));
	if (!p->buckets) {
		POOL_LOG(LOGL_POOL_ERROR, "Failed to allocate memory for hash members in ippool\n");
		return -1;
	}
	advise_huge_pages(p->members, (size_t)p->listsize * sizeof(*p->members));
	advise_huge_pages(p->buckets, (size_t)p->bucketcount * sizeof(*p->buckets));
	return 0;
}

extern "C" int ippool_new(struct ippool **pool, const struct in46_prefix *dyn,
                          const struct in46_prefix *stat, int flags,
                          const struct in46_prefix *blacklist, size_t blacklist_size)
{
	struct pool_plan plan;
	struct pool_record *rec;
	struct ippool *p;

	if (!pool) {
		POOL_LOG(LOGL_POOL_ERROR, "No pool pointer given\n");
		return -1;
	}
	if (plan_pool(&plan, dyn, stat, flags, blacklist, blacklist_size) != 0) {
		*pool = nullptr;
		return -1;
	}

	/*
	 * The public record with the private index behind it, zero-filled: the
	 * list ends, the blank static range and an index that is off need no store.
	 */
	rec = (struct pool_record *)calloc(1, sizeof(*rec));
	p = rec ? &rec->pub : nullptr;
	*pool = p;
	if (!p) {
		POOL_LOG(LOGL_POOL_ERROR, "Failed to allocate memory for ippool\n");
		return -1;
	}
	/* From here the caller frees what it got, a partly built pool included. */
	GWCORE_GUARD_MADE(p, "pool");
	p->dynallowed = dyn != nullptr;
	p->statallowed = stat != nullptr;
	if (stat && stat->addr.len != 0) {
		/* Its own bytes only (4 or 16, as planning checked); the rest stays zero. */
		p->statnet.len = stat->addr.len;
		memcpy(&p->statnet.v6, &stat->addr.v6, stat->addr.len);
		p->statnetlen = stat->prefixlen;
	}
	p->listsize = (uint32_t)(plan.dynsize + plan.statsize);
	if (alloc_arrays(p) != 0)
		return -1;
	fill_dynamic(p, &plan, flags, blacklist, blacklist_size);
	fill_static(p, (uint32_t)plan.dynsize);
	gw_stats_init(p, (uint32_t)plan.dynsize);
	return 0;
}

extern "C" int ippool_free(struct ippool *pool)
{
	GWCORE_GUARD_CLOSE(pool, "pool");
	if (!pool)
		return 0;
	pool_index_release(pool);
	free(pool->buckets);
	free(pool->members);
	free(pool);
	return 0;
}

/* A member's slot index; -1 for a null list end or missing neighbour. */
static ptrdiff_t slot_of(const struct ippool *pool, const struct ippool_member *member)
{
	return member ? member - pool->members : -1;
}

/*
 * Whether pool can serve calls: not NULL, and built to the end. A failed
 * construction leaves the bucket array out (the last allocation), and every
 * complete pool has one, an empty pool included.
 */
static bool pool_usable(const struct ippool *pool)
{
	return pool && pool->buckets;
}

/* The refusal of a call on a pool that is NULL or was not built to the end; logged. */
static __attribute__((noinline, cold)) int refuse_pool(const struct ippool *pool)
{
	if (!pool)
		return POOL_REFUSE(IPPOOL_REFUSED, "No pool given\n");
	return POOL_REFUSE(IPPOOL_REFUSED, "Pool was not built completely\n");
}

extern "C" int ippool_printaddr(const struct ippool *pool)
{
	GWCORE_GUARD(pool, "pool");
	char buf[256];

	if (!pool_usable(pool))
		return refuse_pool(pool);
	printf("ippool_printaddr\n");
	printf("Firstdyn %td\n", slot_of(pool, pool->firstdyn));
	printf("Lastdyn %td\n", slot_of(pool, pool->lastdyn));
	printf("Firststat %td\n", slot_of(pool, pool->firststat));
	printf("Laststat %td\n", slot_of(pool, pool->laststat));
	printf("Listsize %u\n", pool->listsize);
	for (uint32_t i = 0; i < pool->listsize; i++) {
		const struct ippool_member *m = &pool->members[i];

		printf("Unit %d inuse %d prev %td next %td addr %s\n", (int)i, m->inuse,
		       slot_of(pool, m->prev), slot_of(pool, m->next),
		       in46a_ntop(&m->addr, buf, sizeof(buf)));
	}
	return 0;
}

/* Only a non-zero IPv4 address or a non-zero full IPv6 address names one. */
static bool names_address(const struct in46_addr *addr)
{
	static const struct in6_addr zero6 = {};

	switch (addr->len) {
	case 4:
		return addr->v4.s_addr != 0;
	case 16:
		return memcmp(&addr->v6, &zero6, sizeof(zero6)) != 0;
	default:
		return false;
	}
}

/*
 * in46a_within_mask() masks only the network for IPv6 and compares the
 * address unmasked, so every address with interface bits set would be out of
 * range and an IPv6 static range would serve its network address alone. An
 * IPv6 request is in range when its first statnetlen bits are the range's.
 */
static bool static_in_range(const struct ippool *pool, const struct in46_addr *addr)
{
	if (addr->len == 16 && pool->statnet.len == 16)
		return in46a_within_prefix(addr, &pool->statnet, pool->statnetlen);
	return in46a_within_mask(addr, &pool->statnet, pool->statnetlen);
}

/*
 * Whether the pool serves this kind of request: 0, or the refusal (logged).
 * A static request that names no address is judged as a dynamic one.
 */
static int check_permission(const struct ippool *pool, const struct in46_addr *addr, int wantstatic,
                            bool named)
{
	if (wantstatic && named) {
		if (!pool->statallowed)
			return POOL_REFUSE(IPPOOL_SERVICE_NOT_SUPPORTED,
			                   "Static IP address not allowed\n");
		if (!static_in_range(pool, addr))
			return POOL_REFUSE(IPPOOL_REFUSED, "Static out of range\n");
	} else if (!pool->dynallowed)
		return POOL_REFUSE(IPPOOL_SERVICE_NOT_SUPPORTED,
		                   "Dynamic IP address not allowed\n");
	return 0;
}

/*
 * Hand out m, a member found for the request or the head of the dynamic free
 * list. Only dynamic members are found free, so a free m is on the dynamic
 * list; a static request that names a free dynamic member gets it as such.
 */
static int hand_out_dynamic(struct ippool *pool, struct ippool_member **member,
                            struct ippool_member *m, const struct in46_addr *addr)
{
	if (m->inuse)
		return POOL_REFUSE(IPPOOL_SYSTEM_FAILURE, "IP address allready in use\n");
	/* An IPv6 request is served with a /64. */
	if (m->addr.len != addr->len && !(addr->len == 16 && m->addr.len == 8))
		return POOL_REFUSE(IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE,
		                   "MS requested unsupported PDP context type\n");
	list_unlink(&pool->firstdyn, &pool->lastdyn, m);
	m->inuse = 1;
	*member = m;
	return 0;
}

/* A static request that no member matched: the head of the static free list takes addr. */
static __attribute__((noinline)) int hand_out_static(struct ippool *pool,
                                                     struct ippool_member **member,
                                                     const struct in46_addr *addr, bool named)
{
	struct ippool_member *m;

	if (!named)
		return POOL_REFUSE(IPPOOL_SYSTEM_FAILURE, "Could not allocate IP address\n");
	m = pool->firststat;
	if (!m)
		return POOL_REFUSE(IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED, msg_no_more);
	list_unlink(&pool->firststat, &pool->laststat, m);
	m->inuse = 2;
	/* Only the request's own bytes: the rest of the blank address stays zero. */
	m->addr.len = addr->len;
	memcpy(&m->addr.v6, &addr->v6, addr->len);
	*member = m;
	hash_file(pool, m);
	return 0;
}

/* Every request, each check in its order: the definition of ippool_newip(). */
static __attribute__((noinline)) int newip_checked(struct ippool *pool,
                                                   struct ippool_member **member,
                                                   const struct in46_addr *addr, int wantstatic)
{
	struct ippool_member *m = nullptr;
	bool named;
	int rc;

	if (!pool_usable(pool))
		return refuse_pool(pool);
	if (!member)
		return POOL_REFUSE(IPPOOL_REFUSED, "No member pointer given\n");
	if (!addr)
		return POOL_REFUSE(IPPOOL_REFUSED, "No address requested\n");
	named = names_address(addr);
	rc = check_permission(pool, addr, wantstatic, named);
	if (rc != 0)
		return rc;

	if (named)
		m = pool_find(pool, addr);
	/* A dynamic request for an address in use is served from the free list. */
	if (!wantstatic && m && m->inuse)
		m = nullptr;
	if (!wantstatic && !m) {
		m = pool->firstdyn;
		if (!m)
			return POOL_REFUSE(IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED, msg_no_more);
	}
	if (m)
		return hand_out_dynamic(pool, member, m, addr);
	return hand_out_static(pool, member, addr, named);
}

/* newip_checked() with its result counted in the pool's statistics. */
static __attribute__((noinline)) int newip_counted(struct ippool *pool,
                                                   struct ippool_member **member,
                                                   const struct in46_addr *addr, int wantstatic)
{
	return gw_stats_counted(pool, newip_checked(pool, member, addr, wantstatic), member);
}

static __attribute__((noinline)) int release_static(struct ippool *pool,
                                                    struct ippool_member *member)
{
	/* Out of the hash under the address it was filed with, before blanking. */
	if (hash_unfile(pool, member) != 0) {
		gw_stats_release_failed(pool);
		return -1;
	}
	list_append(&pool->firststat, &pool->laststat, member);
	member->inuse = 0;
	memset(&member->addr, 0, sizeof(member->addr));
	member->userdata = nullptr;
	member->hashnext = nullptr;
	gw_stats_gave_static(pool);
	return 0;
}

/*
 * The common requests, dynamic ones without a name or naming an IPv4
 * address, when every check passes: the result newip_checked() would give,
 * without its calls. Anything else, a refusal included, goes to
 * newip_checked() before anything has changed, so it decides as always.
 */
extern "C" int ippool_newip(struct ippool *pool, struct ippool_member **member,
                            const struct in46_addr *addr, int wantstatic)
{
	GWCORE_GUARD(pool, "pool");
	struct ippool_member *m = nullptr;

	if (!pool || !member || !addr || wantstatic || !pool->dynallowed || !pool->buckets)
		return newip_counted(pool, member, addr, wantstatic);
	if (addr->len == 4 && addr->v4.s_addr != 0) {
		/* What the index does not answer at once, the full checks find as lookups do. */
		m = direct4(pool, addr->v4.s_addr);
		if (!m)
			return newip_counted(pool, member, addr, wantstatic);
		if (m->inuse)
			m = nullptr;
	} else if (names_address(addr)) {
		return newip_counted(pool, member, addr, wantstatic);
	}
	if (!m)
		m = pool->firstdyn;
	if (!m || m->inuse || !(m->addr.len == addr->len || (addr->len == 16 && m->addr.len == 8)))
		return newip_counted(pool, member, addr, wantstatic);
	list_unlink(&pool->firstdyn, &pool->lastdyn, m);
	m->inuse = 1;
	*member = m;
	gw_stats_took_dynamic(pool);
	return 0;
}

/*
 * Whether member is one of pool's: a member belongs to the pool whose member
 * array holds it, which two compares tell without reading the member.
 */
static bool pool_holds(const struct ippool *pool, const struct ippool_member *member)
{
	const uintptr_t at = (uintptr_t)member;
	const uintptr_t from = (uintptr_t)pool->members;

	return at >= from && at < from + (uintptr_t)pool->listsize * sizeof(*member);
}

/* Why ippool_freeip() cannot take member back, before it is read: 0 when it can. */
static __attribute__((noinline, cold)) int refuse_release(const struct ippool *pool,
                                                          const struct ippool_member *member)
{
	if (!pool_usable(pool))
		return refuse_pool(pool);
	if (!member)
		return POOL_REFUSE(IPPOOL_REFUSED, "No member given\n");
	return POOL_REFUSE(IPPOOL_REFUSED, "Member is not of this pool\n");
}

extern "C" int ippool_freeip(struct ippool *pool, struct ippool_member *member)
{
	GWCORE_GUARD(pool, "pool");
	if (!pool_usable(pool) || !member || !pool_holds(pool, member)) {
		gw_stats_release_failed(pool);
		return refuse_release(pool, member);
	}
	switch (member->inuse) {
	case 0:
		gw_stats_release_failed(pool);
		return POOL_REFUSE(IPPOOL_REFUSED, "Address not in use\n");
	case 1:
		list_append(&pool->firstdyn, &pool->lastdyn, member);
		member->inuse = 0;
		member->userdata = nullptr;
		gw_stats_gave_dynamic(pool);
		return 0;
	case 2:
		return release_static(pool, member);
	default:
		gw_stats_release_failed(pool);
		return POOL_REFUSE(IPPOOL_REFUSED, "Could not free IP address\n");
	}
}

/* One reason per result; the several lines of -200 and -204 by the words they share. */
extern "C" const char *ippool_strerror(int result)
{
	switch (result) {
	case 0:
		return "Success";
	case IPPOOL_REFUSED:
		return "Request refused";
	case IPPOOL_SERVICE_NOT_SUPPORTED:
		return "IP address not allowed";
	case IPPOOL_SYSTEM_FAILURE:
		return "Could not allocate IP address";
	case IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED:
		return "No more IP addresses available";
	case IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE:
		return "MS requested unsupported PDP context type";
	default:
		return "Unknown result";
	}
}
