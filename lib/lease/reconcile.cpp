// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Reconciling a pool with the sessions alive, over the backends' operations:
// the leases whose owner the caller no longer knows are released as by
// gwcore_lease_release().
#include <cstring>
#include <new>
#include <vector>

#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

namespace
{

// What the walk of the pool's leases gathers: the leases to release, and a
// negative answer of live() that stopped it.
struct gathered {
	gwcore_lease_live_fn live;
	void *live_ctx;
	std::vector<gwcore_lease> dead;
	int stopped = 0;
};

// The walk must not change the store: live() is asked here, and the leases
// it calls dead are only collected, to be released after the walk.
int gather(const gwcore_lease *l, void *ctx)
{
	auto *g = static_cast<gathered *>(ctx);
	if (l->held)
		return 0; // an address held down is no lease: its owner's session ended already
	int alive = g->live(l->owner, l->owner_len, g->live_ctx);
	if (alive < 0) {
		g->stopped = alive;
		return 1;
	}
	if (alive == 0) {
		try {
			g->dead.push_back(*l);
		} catch (const std::bad_alloc &) {
			g->stopped = GWCORE_LEASE_ENOMEM;
			return 1;
		}
	}
	return 0;
}

} // namespace

extern "C" {

int gwcore_lease_reconcile(struct gwcore_lease_pool *pool, gwcore_lease_live_fn live,
                           void *live_ctx, int dry_run, gwcore_lease_visit_fn report,
                           void *report_ctx, uint64_t *count)
{
	GWCORE_GUARD(pool, "lease pool");
	uint64_t n = 0;
	if (count)
		*count = 0;
	if (!pool || !live) {
		if (pool)
			pool->store->err = "reconcile needs a pool and a live() callback";
		return GWCORE_LEASE_EINVAL;
	}
	gathered g{live, live_ctx, {}, 0};
	int rc = pool->store->foreach_lease(pool->name.c_str(), gather, &g);
	if (g.stopped) {
		// Stopped by live() before anything was released: nothing changed.
		if (g.stopped == GWCORE_LEASE_ENOMEM)
			pool->store->err = "out of memory collecting the leases to release";
		return g.stopped;
	}
	if (rc != 0)
		return rc;
	for (const gwcore_lease &l : g.dead) {
		gwcore_lease out = l;
		if (!dry_run) {
			rc = pool->release(l.owner, l.owner_len, &out);
			// Gone since the walk (another node of a shared store released
			// or reclaimed it): nothing left to release.
			if (rc == GWCORE_LEASE_ENOENT)
				continue;
			if (rc != 0)
				break;
		}
		++n;
		if (report && (rc = report(&out, report_ctx)) < 0)
			break;
		rc = 0;
	}
	if (count)
		*count = n;
	return rc;
}
}
