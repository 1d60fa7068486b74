/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * ippool: a fixed set of address slots built once from configured prefixes
 * and handed out one at a time.
 *
 * The dynamic part holds the addresses of a dynamic prefix, one per member:
 * single IPv4 addresses, or IPv6 /64 prefixes. The static part holds blank
 * slots, each of which takes an address that the requester names from a
 * static range. Free members wait in two doubly linked free lists; allocation
 * takes from the head and release appends at the tail, so a released address
 * is handed out again last. A chained hash finds a member by its address.
 *
 * A pool keeps all its memory in three allocations made at construction,
 * and a fourth, the sorted view of the blacklist, when blacklisted
 * addresses lie among its dynamic ones; it takes none while it serves
 * requests. Lookups find a dynamic member by its offset in the prefix (a
 * direct index behind the public record: a pool is made by ippool_new()
 * only), the others through the hash. Every failure is
 * logged once, under DIP at level 7, where it is detected; callers do not log
 * again. Refusals of ippool_newip() are the negated GTP cause values of 3GPP
 * TS 29.060. On every failure the pool is unchanged and nothing is stored
 * through an output pointer (ippool_getip() excepted: it stores NULL). One
 * thread per pool.
 */
#ifndef GW_IPPOOL_H
#define GW_IPPOOL_H

#include <stddef.h>
#include <stdint.h>

#include <gwcore/in46_addr.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of ippool_new(); other bits are ignored. */
/* The first address (or /64) of the dynamic prefix is not handed out. */
#define IPPOOL_SKIP_NETWORK 0x1
/* The last address (or /64) of the dynamic prefix is not handed out. */
#define IPPOOL_SKIP_BROADCAST 0x2

/*
 * Most members a pool holds, dynamic and static together: 2^30, so that the
 * bucket count stays a power of two that an int holds.
 */
#define IPPOOL_MAX_MEMBERS 0x40000000u
/* Most static members: a static range of 2^16 addresses or more gets 2^16 slots. */
#define IPPOOL_MAX_STATIC 0x10000u

struct ippool;

/* One address slot. Records never move: a pointer stays valid until ippool_free(). */
struct ippool_member {
	/*
	 * Dynamic member: its IPv4 address (len 4) or /64 prefix (len 8; the
	 * last 8 bytes of v6 are those of the pool prefix as written). Static
	 * member: blank (all zero, len 0) while free, the requested address
	 * (len 4 or 16) while in use.
	 */
	struct in46_addr addr;
	/* The pool holding the member; set at construction, never read by the pool. */
	struct ippool *owner;
	/* 0 free, 1 in use (dynamic member), 2 in use (static member). */
	int inuse;
	/* Next member of the same bucket chain; NULL at the chain's end. */
	struct ippool_member *hashnext;
	/* Neighbour towards the head of its free list; NULL at the head and while in use. */
	struct ippool_member *prev;
	/* Neighbour towards the tail of its free list; NULL at the tail and while in use. */
	struct ippool_member *next;
	/* The user's; NULL after construction and after every release. */
	void *userdata;
};

/*
 * A pool. Every member is in exactly one place: the dynamic free list
 * (dynamic, inuse 0), the static free list (static, inuse 0) or with a user
 * (inuse 1 or 2). Dynamic members are in the hash for the pool's whole life;
 * static members only while in use.
 */
struct ippool {
	/* Members, dynamic and static together; at most IPPOOL_MAX_MEMBERS. */
	uint32_t listsize;
	/* 1 when built with a dynamic prefix argument (even a blank one), else 0. */
	int dynallowed;
	/* 1 when built with a static range argument (even a blank one), else 0. */
	int statallowed;
	/* The static range's address as given (len 4 or 16); blank without a range. */
	struct in46_addr statnet;
	/* The static range's prefix length in bits; 0 without a range. */
	size_t statnetlen;
	/* listsize members, owned by the pool: dynamic slots first, then static ones. */
	struct ippool_member *members;
	/* Hash buckets: the smallest power of two not below listsize, at least 1. */
	uint32_t bucketcount;
	/* log2 of bucketcount. */
	int bucketbits;
	/* bucketcount - 1; a member's bucket is its hash ANDed with this. */
	uint32_t bucketmask;
	/* bucketcount chain heads (NULL: empty chain), owned; members are not owned through it. */
	struct ippool_member **buckets;
	/* Head and tail of the dynamic free list; both NULL exactly when it is empty. */
	struct ippool_member *firstdyn;
	struct ippool_member *lastdyn;
	/* Head and tail of the static free list; both NULL exactly when it is empty. */
	struct ippool_member *firststat;
	struct ippool_member *laststat;
};

/*
 * Parse a pool prefix text, "<address>[/<prefixlen>]", into addr and
 * *prefixlen. The address is resolved with getaddrinfo(), so a host name
 * waits for the resolver; it is not masked with the prefix length. Without a
 * length the prefix length is 32 (IPv4) or 128 (IPv6). number is ignored.
 * Returns 0 (addr has len 4 or 16, *prefixlen at most 32 or 128), or -1,
 * logged:
 *   "Empty prefix length specified\n" - nothing after the slash; outputs unchanged;
 *   "Bad address\n"                   - the address does not resolve; outputs unchanged;
 *   "Prefixlen is not an int\n"       - characters after the number; outputs as parsed;
 *   "Perfixlen too big\n"             - length above the family's width (a negative
 *                                       one included); outputs as parsed.
 */
int ippool_aton(struct in46_addr *addr, size_t *prefixlen, const char *pool, int number);

/*
 * Build a pool from a dynamic prefix (or NULL), a static range (or NULL), the
 * IPPOOL_SKIP_* flags and a blacklist of blacklist_size addresses (only the
 * entries' addresses count; blacklist may be NULL when blacklist_size is 0).
 * Blacklisted addresses, and for IPv6 pools blacklisted /64s, are left out of
 * the dynamic part; entries of the other family are ignored. A static range
 * of 2^k addresses gives 2^k blank static slots, at most IPPOOL_MAX_STATIC,
 * after the dynamic ones. The pool keeps no reference to the arguments. On
 * success *pool is the new pool, owned by the caller until ippool_free(), and
 * the result is 0.
 * Refused before anything is allocated, with *pool set to NULL, result -1 and
 * one line logged:
 *   "Dynamic address length not supported\n"   - not 4 or 16 (a /64 value of
 *                                                length 8 is taken too);
 *   "Static address length not supported\n"    - not 4 or 16;
 *   "Dynamic prefix length above address width\n",
 *   "Static prefix length above address width\n";
 *   "Dynamic prefix too short for a pool\n"    - an IPv4 /0 or /1, IPv6 below /34;
 *   "Dynamic IPv6 prefix longer than /64\n";
 *   "Blacklist entry is not an IPv4 or IPv6 address\n" - length not 4 or 16;
 *   "Flags and blacklist take the dynamic count below 0\n";
 *   "Too many members for a pool\n"            - more than IPPOOL_MAX_MEMBERS.
 * Allocation failures give -1, logged ("Failed to allocate memory for
 * ippool\n", "... for members in ippool\n", "... for hash members in
 * ippool\n"), with *pool holding what was built so far (NULL, or a record
 * missing its member and/or bucket array), which must not serve requests;
 * ippool_free() releases it.
 */
int ippool_new(struct ippool **pool, const struct in46_prefix *dyn, const struct in46_prefix *stat,
               int flags, const struct in46_prefix *blacklist, size_t blacklist_size);

/*
 * Release the bucket array, the member array and the record. Every member
 * pointer into the pool is invalid afterwards. NULL does nothing. Returns 0.
 */
int ippool_free(struct ippool *pool);

/*
 * Dump the pool's lists and members to standard output, one "Unit" line per
 * member. A null list end or missing neighbour is shown as index -1.
 * Returns 0.
 */
int ippool_printaddr(const struct ippool *pool);

/*
 * Hand out one member for the request addr. A request names an address when
 * it is IPv4 other than 0.0.0.0 or IPv6 (len 16) other than ::. A dynamic
 * request (wantstatic 0) gets the free member found for the named address, else
 * the head of the dynamic free list; a static request gets a static member
 * carrying the named address, or the free dynamic member of that address. A
 * full IPv6 address finds a static member with exactly that address, else the
 * /64 dynamic member containing it, in constant time. An IPv4 request is in
 * the static range when its masked address equals the range's address as
 * given; an IPv6 request when its first statnetlen bits equal the range's.
 * On success *member is the member (inuse 1 dynamic, 2 static), the caller's
 * until ippool_freeip(). Results, each failure logged, pool unchanged and
 * *member not written:
 *    0   a member was handed out;
 *   -1   "Static out of range\n" (static request outside the static range), or
 *        "No address requested\n" (addr is NULL);
 *  -200  "Static IP address not allowed\n" (no static range argument), or
 *        "Dynamic IP address not allowed\n" (no dynamic prefix argument);
 *  -204  "IP address allready in use\n" (static request for a member in use), or
 *        "Could not allocate IP address\n" (static request naming no address);
 *  -211  "No more IP addresses available\n" (the free list drawn on is empty);
 *  -220  "MS requested unsupported PDP context type\n" (the member's address
 *        family differs from the request's; an IPv6 request takes a /64).
 */
int ippool_newip(struct ippool *pool, struct ippool_member **member, const struct in46_addr *addr,
                 int wantstatic);

/*
 * Give member (of pool) back: it goes to the tail of its free list, userdata
 * becomes NULL, a static member leaves the hash and its address is blanked.
 * Returns 0, or -1 with nothing changed, logged:
 *   "Address not in use\n"       - member is free;
 *   "ippool_hashdel: Tried to delete member not in hash table\n" - a static
 *                                  member not filed under its address;
 *   "Could not free IP address\n" - inuse is neither 0, 1 nor 2.
 */
int ippool_freeip(struct ippool *pool, struct ippool_member *member);

/*
 * Find the member for addr, free or in use: the first member of the address's
 * bucket chain that equals it over the shorter of the two lengths; for a full
 * IPv6 address with no such member, the /64 member containing it (only a
 * static request within an IPv6 static range files a full IPv6 address, so
 * in a pool without one only the /64 is looked for). When member is not
 * NULL, the member found (or NULL) is stored through it.
 * Returns 0 when found, -1 when not (not logged). An address length above
 * 16 is a programming error: the process ends through VELA_ASSERT.
 */
int ippool_getip(struct ippool *pool, struct ippool_member **member, const struct in46_addr *addr);

/*
 * ippool_getip() for the IPv4 address addr (network order), without the
 * request record and the result code: the member found, free or in use, or
 * NULL when there is none (not logged). Always succeeds.
 */
struct ippool_member *ippool_getip4(struct ippool *pool, struct in_addr addr);

/*
 * ippool_getip() for the full IPv6 address *addr (len 16): the static member
 * holding it, else the /64 member containing it, free or in use; NULL when
 * there is none (not logged). Always succeeds.
 */
struct ippool_member *ippool_getip6(struct ippool *pool, const struct in6_addr *addr);

/*
 * File member, which must not be in the hash and must have hashnext NULL, at
 * the tail of the chain its address selects. Returns 0.
 */
int ippool_hashadd(struct ippool *pool, struct ippool_member *member);

/*
 * Take member itself (by identity) out of the chain its address selects; its
 * own hashnext is left as it was. Returns 0, or -1 with the table unchanged
 * and "ippool_hashdel: Tried to delete member not in hash table\n" logged
 * when it is not in that chain. After a chain is changed through
 * ippool_hashadd() or ippool_hashdel(), lookups walk the chains only.
 */
int ippool_hashdel(struct ippool *pool, struct ippool_member *member);

/*
 * The hash of an address: lookup() with initial value 0 over the 4 bytes of
 * v4 for len 4, else over the first len bytes of v6 (8 for a /64 member, 16
 * for a full IPv6 address). A length above 16, which would read past the
 * address, ends the process through VELA_ASSERT; every other length succeeds.
 */
uint64_t ippool_hash(const struct in46_addr *addr);

/*
 * Add 1 to the first len bytes of addr read as one big-endian number: all
 * ones wraps to all zero without report; bytes beyond len are untouched, len
 * 0 changes nothing. A /64 value (len 8) steps to the next /64.
 */
void in46a_inc(struct in46_addr *addr);

#ifdef __cplusplus
}
#endif

#endif /* GW_IPPOOL_H */
