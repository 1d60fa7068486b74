// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Reconciling a pool with the sessions alive, over the backends' operations:
// the leases whose owner the caller no longer knows are released as by
// gwcore_lease_release().
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

namespace
{

// A lease to release, compacted (a whole record is some 350 bytes, and an
// empty live set calls every lease of a pool of millions dead).
struct dead_lease {
	std::string owner;
	in46_addr addr;
	bool is_static;
	int64_t taken_us;
	int64_t expires_us;
	uint64_t seq;
	std::string node;
};

// What the walk of the pool's leases gathers: the leases to release, and a
// negative answer of live() that stopped it.
struct gathered {
	gwcore_lease_live_fn live;
	void *live_ctx;
	std::vector<dead_lease> dead;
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
			g->dead.push_back(dead_lease{
			        std::string(reinterpret_cast<const char *>(l->owner), l->owner_len),
			        l->addr, l->is_static != 0, l->taken_us, l->expires_us, l->seq,
			        l->node});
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
	for (const dead_lease &d : g.dead) {
		gwcore_lease out;
		gwcore::lease_detail::fill_record(out, pool->name, d);
		if (!dry_run) {
			rc = pool->release(d.owner.data(), d.owner.size(), &out);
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
