/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 */
#include "ippool_index.h"

#include <cstdlib>

#include <arpa/inet.h>

#include <algorithm>

#include "gw_bytes.h"

// Turns an address's offset within a pool into a member slot by arithmetic. Building records the
// base, count and skip list, and the slot function subtracts the skipped offsets found by binary
// search. Turning the index off leaves the skip list allocated for release to free.
void pool_index_build(struct ippool *pool, const struct in46_addr *first, int64_t count,
                      uint64_t *skip, int64_t nskip)
{
	struct pool_index *ix = pool_index_of(pool);
	/* Below the first blacklisted offset, every offset is its own slot. */
	const uint64_t direct = nskip > 0 ? std::min<uint64_t>(skip[0], (uint64_t)count) : count;

	ix->len = first->len == 4 ? 4 : 8;
	ix->base = first->len == 4 ? ntohl(first->v4.s_addr) : gw_load64be(first->v6.s6_addr);
	ix->count = (uint64_t)count;
	// With count 10 and skip {3, 5}, offsets 0 to 2 are direct.
	ix->direct4 = ix->len == 4 ? direct : 0;
	ix->direct64 = ix->len == 8 ? direct : 0;
	ix->skip = skip;
	ix->nskip = nskip;
}

void pool_index_off(struct ippool *pool)
{
	struct pool_index *ix = pool_index_of(pool);

	ix->len = 0;
	ix->count = 0;
	ix->direct4 = 0;
	ix->direct64 = 0;
}

void pool_index_release(struct ippool *pool)
{
	struct pool_index *ix = pool_index_of(pool);

	free(ix->skip);
	// Cleared so that a repeated release frees only NULL, which does nothing.
	ix->skip = nullptr;
	ix->nskip = 0;
}

uint64_t pool_index_slot(const struct pool_index *ix, uint64_t off)
{
	// With skip {3, 5}, offset 6 has two entries below it and gives slot 4; offset 5 has one and
	// also gives 4.
	const uint64_t *below = std::lower_bound(ix->skip, ix->skip + ix->nskip, off);

	return off - (uint64_t)(below - ix->skip);
}
