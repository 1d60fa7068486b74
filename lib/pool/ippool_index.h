/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 */
/*
 * The direct index of a pool's dynamic members. Dynamic members sit in
 * address order, so the slot of a dynamic address is its offset from the
 * first member's address, less the blacklisted offsets below it; one compare
 * with the member's address confirms it. The hash chains stay the answer for
 * everything the index cannot tell: static members, keys of the other
 * family or of other lengths, and pools whose chains were changed from
 * outside (ippool_hashadd(), ippool_hashdel()), which turn the index off.
 *
 * Private to the pool: the index lives in the pool's record behind the
 * public struct ippool, so the public layout stays as it is.
 */
#ifndef GW_POOL_IPPOOL_INDEX_H
#define GW_POOL_IPPOOL_INDEX_H

#include <stdint.h>

#include <gwcore/ippool.h>

struct pool_index {
	/* 4 (IPv4 pool) or 8 (pool of /64s) while the index answers; 0: off. */
	uint8_t len;
	/* Slot 0's address as a number: IPv4 in host order, a /64 in 64 bits. */
	uint64_t base;
	/* Dynamic members, slots 0 to count - 1; 0 when off. */
	uint64_t count;
	/*
	 * Offsets below direct4 (IPv4 pool) or direct64 (pool of /64s) are their
	 * own slot, as no blacklisted offset lies below them; 0 for the other
	 * family and while the index is off, so one unsigned compare decides.
	 */
	uint64_t direct4;
	uint64_t direct64;
	/* Blacklisted offsets that filling passed over, ascending, distinct; owned; NULL when none.
	 */
	uint64_t *skip;
	/* Entries of skip. */
	int64_t nskip;
};

/* What ippool_new() allocates: the public record first, so a pool pointer is one to this. */
struct pool_record {
	struct ippool pub;
	struct pool_index index;
};

static inline struct pool_index *pool_index_of(struct ippool *pool)
{
	return &reinterpret_cast<struct pool_record *>(pool)->index;
}

static inline const struct pool_index *pool_index_of(const struct ippool *pool)
{
	return &reinterpret_cast<const struct pool_record *>(pool)->index;
}

/*
 * Turn the index on for the count dynamic members of pool from first (a
 * len 4 or len 8 address), filled with skip (nskip ascending distinct
 * offsets, from malloc(), or NULL) passed over; the index takes skip over.
 */
void pool_index_build(struct ippool *pool, const struct in46_addr *first, int64_t count,
                      uint64_t *skip, int64_t nskip);

/* Every lookup walks the chains from now on; the memory stays until pool_index_release(). */
void pool_index_off(struct ippool *pool);

/* Free what the index owns. */
void pool_index_release(struct ippool *pool);

/*
 * The slot that offset off (from the first member's address, modulo the
 * family's width) would have, by its rank among the blacklisted offsets;
 * count or more when off lies beyond the last member. A blacklisted off
 * gives the slot of the next member, whose address then differs.
 */
uint64_t pool_index_slot(const struct pool_index *ix, uint64_t off);

#endif /* GW_POOL_IPPOOL_INDEX_H */
