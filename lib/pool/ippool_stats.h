/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * The pool's statistics hooks: what ippool_newip() and ippool_freeip() call
 * as they serve, each a few instructions on the pool record. Only the pool's
 * own sources include this.
 *
 * Each part counts its allocations and its releases, each counter only ever
 * raised, and the number in use is their difference. A count in use raised
 * by every allocation and lowered by every release would chain each call to
 * the one before through a read-modify-write of one word (a store forwarded
 * to the next load, twice per allocate + release), which costs more than
 * the instructions; two counters raised on their own paths overlap with the
 * rest of the call.
 *
 * Built with GW_POOL_NO_STATS the hooks are empty, so that the benchmarks
 * can measure the same code without them in the same run.
 */
#ifndef GW_POOL_IPPOOL_STATS_H
#define GW_POOL_IPPOOL_STATS_H

#include <gwcore/ippool.h>

/* The pool was built: dynsize of its listsize members are dynamic. */
void gw_stats_init(struct ippool *pool, uint32_t dynsize);

/* A request was refused with rc (negative); counted by cause. Cold. */
void gw_stats_refused(struct ippool *pool, int rc);

#ifndef GW_POOL_NO_STATS
/* A dynamic member was handed out. */
static inline void gw_stats_took_dynamic(struct ippool *pool)
{
	uint64_t n = ++pool->dynallocs - pool->dynreleases;

	if (n > pool->dynpeak)
		pool->dynpeak = (uint32_t)n;
}

/* A static member was handed out. */
static inline void gw_stats_took_static(struct ippool *pool)
{
	uint64_t n = ++pool->statallocs - pool->statreleases;

	if (n > pool->statpeak)
		pool->statpeak = (uint32_t)n;
}

/* A dynamic member came back. */
static inline void gw_stats_gave_dynamic(struct ippool *pool)
{
	pool->dynreleases++;
}

/* A static member came back. */
static inline void gw_stats_gave_static(struct ippool *pool)
{
	pool->statreleases++;
}

/*
 * A release is about to be refused; a NULL pool counts nothing. Counted
 * before the refusal is logged, so that the refusal stays a tail call and
 * the release path keeps no register for the pool across it.
 */
static inline void gw_stats_release_failed(struct ippool *pool)
{
	if (pool)
		pool->releasefailures++;
}

/* The result rc of a full-check request: a success is counted by the part its member is in. */
static inline int gw_stats_counted(struct ippool *pool, int rc, struct ippool_member *const *member)
{
	if (rc != 0) {
		if (pool)
			gw_stats_refused(pool, rc);
	} else if ((*member)->inuse == 2) {
		gw_stats_took_static(pool);
	} else {
		gw_stats_took_dynamic(pool);
	}
	return rc;
}
#else
static inline void gw_stats_took_dynamic(struct ippool *)
{
}
static inline void gw_stats_took_static(struct ippool *)
{
}
static inline void gw_stats_gave_dynamic(struct ippool *)
{
}
static inline void gw_stats_gave_static(struct ippool *)
{
}
static inline void gw_stats_release_failed(struct ippool *)
{
}
static inline int gw_stats_counted(struct ippool *, int rc, struct ippool_member *const *)
{
	return rc;
}
#endif

#endif /* GW_POOL_IPPOOL_STATS_H */
