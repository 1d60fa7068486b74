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
 * TS 29.060. On every failure the pool is unchanged but for the counter of
 * that failure (releasefailures, refusals; see ippool_stats()) and nothing
 * is stored through an output pointer (ippool_getip() excepted: it stores
 * NULL). One thread per pool.
 *
 * Pointer arguments: every call refuses a NULL pool (-1, "No pool given
"
 * logged; ippool_getip() without a log line), and a pool that a failed
 * ippool_new() left half built ("Pool was not built completely
"), so such
 * a pool is safe to pass to anything; ippool_free() releases it. The other
 * pointers each function takes are described with it; where a NULL cannot
 * be refused cheaply (ippool_hash()'s address) it is a precondition.
 *
 * Logging: the lines go through the logging layer (<gwcore/debug.h>); with
 * logging not set up, or shut down, nothing is written and every call works
 * as described.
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

/*
 * Results of the pool's functions. 0 is success; every refusal is negative.
 * The -2xx values are the negated GTP cause values of ippool_newip()'s
 * refusals; ippool_strerror() gives the reason of each.
 */
/* The plain refusal: bad input, a static request out of range, a bad release. */
#define IPPOOL_REFUSED (-1)
/* Cause 200: the pool does not serve this kind of request. */
#define IPPOOL_SERVICE_NOT_SUPPORTED (-200)
/* Cause 204: the named address is in use, or a static request names none. */
#define IPPOOL_SYSTEM_FAILURE (-204)
/* Cause 211: the free list that the request draws on is empty. */
#define IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED (-211)
/* Cause 220: the member's address family differs from the request's. */
#define IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE (-220)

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
	/*
	 * Statistics, kept by ippool_newip() and ippool_freeip() as they serve
	 * and read through ippool_stats(); "since the reset" means since
	 * construction or the last ippool_stats_reset().
	 */
	/* Dynamic members, the first slots; at most listsize. */
	uint32_t dynsize;
	/* Highest number of dynamic members in use since the reset; at least the number now. */
	uint32_t dynpeak;
	/* Highest number of static members in use since the reset; at least the number now. */
	uint32_t statpeak;
	/*
	 * Dynamic and static members handed out and given back since
	 * construction: in use = allocations - releases, at most dynsize and
	 * listsize - dynsize.
	 */
	uint64_t dynallocs;
	uint64_t dynreleases;
	uint64_t statallocs;
	uint64_t statreleases;
	/* All allocations and all releases at the reset (0 after construction). */
	uint64_t allocbase;
	uint64_t releasebase;
	/* ippool_freeip() calls refused since the reset. */
	uint64_t releasefailures;
	/* ippool_newip() refusals since the reset: -1, -200, -204, -211, -220, any other. */
	uint64_t refusals[6];
};

/*
 * Parse a pool prefix text, "<address>[/<prefixlen>]", into addr and
 * *prefixlen. The address is resolved with getaddrinfo(), so a host name
 * waits for the resolver, and every form getaddrinfo() reads is taken
 * ("010.0.0.0" is 8.0.0.0); it is not masked with the prefix length. Without
 * a length the prefix length is 32 (IPv4) or 128 (IPv6). number is ignored.
 * Once the address is read, the whole of *addr is written: len, the address
 * bytes, and zero in the bytes past them (the 12 after an IPv4 address).
 * Returns 0 (addr has len 4 or 16, *prefixlen at most 32 or 128), or -1,
 * logged:
 *   "No prefix text or output given\n" - addr, prefixlen or pool is NULL; nothing written;
 *   "Empty prefix length specified\n" - nothing after the slash; outputs unchanged;
 *   "Failed to allocate memory for the address text\n" - out of memory for the
 *                                      copy of the address or inside getaddrinfo();
 *                                      outputs unchanged;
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
 * after the dynamic ones. The pool keeps no reference to the arguments, and
 * reads no byte of an address past its length: the bytes of the caller's
 * records beyond an IPv4 address never reach a member. On success *pool is
 * the new pool, owned by the caller until ippool_free(), and the result is 0.
 *
 * The dynamic count: the prefix's 2^k addresses (or /64s), one fewer for each
 * IPPOOL_SKIP_* flag, then
 * - IPv4: one fewer for every blacklist entry whose address, masked with
 *   the dynamic prefix length, is the prefix's address as written. Each
 *   entry counts, so an address listed three times lowers the count by
 *   three: a /28 with one address listed 3 times gives 13 members, while
 *   filling skips that address once and 15 addresses are free (the last two
 *   are left out). With host bits set in the prefix no entry is counted.
 * - IPv6: one fewer for every distinct /64 of the IPv6 entries among the
 *   prefix's /64s, however often it is listed, so the members end within the
 *   prefix. Counting sorts a temporary copy of those /64s (freed before
 *   returning; without it each entry is compared with those before it), so
 *   it takes O(n log n) in the entries.
 *
 * The static range and the dynamic prefix may overlap: both parts are built
 * in full (two /24s over the same addresses give 512 members, 256 of them
 * static slots), and a static request for an address of a free dynamic
 * member is given that dynamic member (ippool_newip()).
 *
 * Refused before anything is allocated, with *pool set to NULL, result -1 and
 * one line logged:
 *   "No pool pointer given\n"                  - pool is NULL (nothing stored);
 *   "No blacklist given for a blacklist size above 0\n";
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
 * missing its member and/or bucket array). Every call on such a pool is
 * refused ("Pool was not built completely\n"); ippool_free() releases it.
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
 * Returns 0, or -1 with nothing printed for a NULL or half-built pool
 * (logged, as every call logs it).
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
 * The request's family is its len: a dynamic IPv4 request is len 4 with
 * 0.0.0.0 (or the address wanted), an IPv6 one len 16 (or 8) with :: (or
 * the address); a request of len 0 names no family and is refused with -220,
 * as is one of the pool's other family.
 * On success *member is the member (inuse 1 dynamic, 2 static), the caller's
 * until ippool_freeip(). Results (IPPOOL_* constants above), each failure
 * logged, pool unchanged and *member not written:
 *    0   a member was handed out;
 *   -1   "Static out of range\n" (static request outside the static range),
 *        "No address requested\n" (addr is NULL), "No member pointer given\n"
 *        (member is NULL), "No pool given\n" or "Pool was not built completely\n";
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
 * A member belongs to pool exactly when it lies in pool->members; any other
 * pointer is refused before it is read. Returns 0, or -1 with nothing
 * changed (in either pool), logged:
 *   "No pool given\n", "Pool was not built completely\n";
 *   "No member given\n"          - member is NULL;
 *   "Member is not of this pool\n" - member lies outside pool's member array
 *                                  (a member of another pool included);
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
 * Returns 0 when found, -1 when not (not logged), also for a NULL pool or
 * addr and a half-built pool. Keys of lengths 0 to 3 are compared as the
 * rule says (a blank key equals every member over 0 bytes, so it finds the
 * first member of its chain, if any). An address length above 16 is a
 * programming error: the process ends through VELA_ASSERT.
 */
int ippool_getip(struct ippool *pool, struct ippool_member **member, const struct in46_addr *addr);

/*
 * ippool_getip() for the IPv4 address addr (network order), without the
 * request record and the result code: the member found, free or in use, or
 * NULL when there is none (not logged), also for a NULL or half-built pool.
 */
struct ippool_member *ippool_getip4(struct ippool *pool, struct in_addr addr);

/*
 * ippool_getip() for the full IPv6 address *addr (len 16): the static member
 * holding it, else the /64 member containing it, free or in use; NULL when
 * there is none (not logged), also for a NULL pool or addr and a half-built
 * pool.
 */
struct ippool_member *ippool_getip6(struct ippool *pool, const struct in6_addr *addr);

/*
 * A pool's statistics, as ippool_stats() gives them. Versioned: the first
 * field is the record's own size, so that fields added later go at the end
 * and a program built with this record keeps working with a later library.
 * Counts "since the reset" run from construction or the last
 * ippool_stats_reset().
 */
struct ippool_stats {
	/* Set by the caller to sizeof(struct ippool_stats); on return the bytes filled. */
	size_t size;
	/* Members of the dynamic part and of the static part. */
	uint64_t dynamic_members;
	uint64_t static_members;
	/* Of those, in use now; at most dynamic_members and static_members. */
	uint64_t dynamic_in_use;
	uint64_t static_in_use;
	/* The highest dynamic_in_use and static_in_use since the reset. */
	uint64_t dynamic_peak;
	uint64_t static_peak;
	/* Members handed out and given back since the reset. */
	uint64_t allocations;
	uint64_t releases;
	/* ippool_freeip() calls refused since the reset. */
	uint64_t release_failures;
	/* ippool_newip() refusals since the reset, one counter per result: */
	uint64_t refused;                        /* -1 */
	uint64_t service_not_supported;          /* -200 */
	uint64_t system_failure;                 /* -204 */
	uint64_t all_dynamic_addresses_occupied; /* -211 */
	uint64_t unknown_pdp_address_or_type;    /* -220 */
};

/* The size of the first version of struct ippool_stats: the least ippool_stats() takes. */
#define IPPOOL_STATS_SIZE_V1 (sizeof(size_t) + 14 * sizeof(uint64_t))

/*
 * Copy the statistics of pool into out, in constant time (the pool keeps
 * them as it serves; nothing is walked). out->size must be set to the size of
 * the caller's record, at least IPPOOL_STATS_SIZE_V1; the fields that fit in
 * it are filled, anything beyond this library's record is left as it was,
 * and out->size becomes the number of bytes filled.
 * Returns 0, or -1 with *out unchanged when pool or out is NULL or out->size
 * is below IPPOOL_STATS_SIZE_V1 (not logged).
 */
#if defined(__cplusplus) && defined(__GNUC__)
/* The function and the record share their name, as stat() and struct stat do. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
int ippool_stats(const struct ippool *pool, struct ippool_stats *out);
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/*
 * Start the counts again: allocations, releases and every refusal counter
 * become 0, the peaks become the numbers in use now. Members and their state
 * are untouched. NULL does nothing. Returns 0.
 */
int ippool_stats_reset(struct ippool *pool);

/*
 * The walk over the members in use, dynamic and static, in slot order (the
 * dynamic part first): after NULL the first member in use, after a member of
 * pool the next member in use in a later slot; NULL when there is none, and
 * for an after that is not a member of pool.
 *     for (m = ippool_inuse_next(pool, NULL); m; m = ippool_inuse_next(pool, m))
 * The cursor is the slot of the last member visited, so the pool may change
 * during the walk: a member in use from the walk's start to its end is
 * visited exactly once; one allocated or released during the walk is visited
 * when it is in use as the walk passes its slot, so releasing the member just
 * visited is safe and it is not visited again. A whole walk reads every slot
 * once: O(listsize), not O(members in use).
 */
struct ippool_member *ippool_inuse_next(const struct ippool *pool,
                                        const struct ippool_member *after);

/*
 * Write the statistics st in the Prometheus text exposition format into dst
 * (dstlen bytes, with the terminating NUL): for each metric a HELP and a
 * TYPE line and its samples, named gwcore_pool_..., each sample labelled
 * pool="<pool_label>" (backslash, double quote and newline escaped), gauges
 * for members, members in use and peaks (label part="dynamic" or "static"),
 * counters ending in _total for allocations, releases, release failures and
 * refusals (label cause="refused", "service_not_supported",
 * "system_failure", "all_dynamic_addresses_occupied" or
 * "unknown_pdp_address_or_type"). The text ends in a newline; several pools'
 * texts are not to be concatenated (each repeats the HELP and TYPE lines).
 * IPPOOL_STATS_TEXT_SIZE(strlen(pool_label)) bytes always suffice.
 * Returns the text's length (without the NUL), or -1 when it does not fit
 * or pool_label is not well-formed UTF-8 (which the format's readers
 * reject), with dst then holding the empty text (nothing is written when
 * dstlen is 0), never a partial text; -1 with nothing written when st,
 * pool_label or dst is NULL or st->size is below IPPOOL_STATS_SIZE_V1.
 */
int ippool_stats_format(const struct ippool_stats *st, const char *pool_label, char *dst,
                        size_t dstlen);

/* A buffer size that holds ippool_stats_format()'s text for a label of labellen bytes. */
#define IPPOOL_STATS_TEXT_SIZE(labellen) (4096 + 14 * 2 * (size_t)(labellen))

/*
 * File member, which must not be in the hash and must have hashnext NULL, at
 * the tail of the chain its address selects. Returns 0, or -1 (logged) for
 * a NULL or half-built pool ("No pool given\n", "Pool was not built
 * completely\n") or a NULL member ("No member given\n").
 */
int ippool_hashadd(struct ippool *pool, struct ippool_member *member);

/*
 * Take member itself (by identity) out of the chain its address selects; its
 * own hashnext is left as it was. Returns 0, or -1 with the table unchanged
 * and "ippool_hashdel: Tried to delete member not in hash table\n" logged
 * when it is not in that chain; -1 as ippool_hashadd() for a NULL or
 * half-built pool or a NULL member. After a chain is changed through
 * ippool_hashadd() or ippool_hashdel(), lookups walk the chains only.
 */
int ippool_hashdel(struct ippool *pool, struct ippool_member *member);

/*
 * The hash of an address: lookup() with initial value 0 over the 4 bytes of
 * v4 for len 4, else over the first len bytes of v6 (8 for a /64 member, 16
 * for a full IPv6 address). A length above 16, which would read past the
 * address, ends the process through VELA_ASSERT; every other length succeeds.
 * addr must not be NULL.
 */
uint64_t ippool_hash(const struct in46_addr *addr);

/*
 * Add 1 to the first len bytes of addr read as one big-endian number: all
 * ones wraps to all zero without report; bytes beyond len are untouched, len
 * 0 changes nothing. A /64 value (len 8) steps to the next /64. A length
 * above 16, which would step bytes past the address, ends the process
 * through VELA_ASSERT.
 */
void in46a_inc(struct in46_addr *addr);

/*
 * The reason of a result of the pool's functions, as a static text without a
 * newline; never NULL:
 *    0                                      "Success";
 *   IPPOOL_REFUSED                          "Request refused" (the logged line
 *                                           says which check refused it);
 *   IPPOOL_SERVICE_NOT_SUPPORTED            "IP address not allowed";
 *   IPPOOL_SYSTEM_FAILURE                   "Could not allocate IP address";
 *   IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED   "No more IP addresses available";
 *   IPPOOL_UNKNOWN_PDP_ADDRESS_OR_TYPE      "MS requested unsupported PDP context type";
 *   any other value                         "Unknown result".
 * Where one result has several logged lines (-200 static or dynamic, -204 in
 * use or no address named), the reason is the words they share, or the
 * cause's general line; the log keeps saying which one it was.
 */
const char *ippool_strerror(int result);

#ifdef __cplusplus
}
#endif

#endif /* GW_IPPOOL_H */
