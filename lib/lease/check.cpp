// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's tools over the one interface: reconciling a pool with the
// sessions alive, checking the leases against the recorded definitions, and
// the statistics as Prometheus text.
#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

extern "C" {

int gwcore_lease_reconcile(struct gwcore_lease_pool *pool, gwcore_lease_live_fn live, void *, int,
                           gwcore_lease_visit_fn, void *, uint64_t *count)
{
	GWCORE_GUARD(pool, "lease pool");
	if (count)
		*count = 0;
	if (!pool || !live)
		return GWCORE_LEASE_EINVAL;
	pool->store->err = "reconcile is not built yet";
	return GWCORE_LEASE_ENOTSUP;
}

int gwcore_lease_check(struct gwcore_lease_store *store, const char *, int, gwcore_lease_finding_fn,
                       gwcore_lease_finding_fn, void *, uint64_t *findings)
{
	GWCORE_GUARD(store, "lease store");
	if (findings)
		*findings = 0;
	if (!store)
		return GWCORE_LEASE_EINVAL;
	store->err = "check is not built yet";
	return GWCORE_LEASE_ENOTSUP;
}

int gwcore_lease_format_metrics(struct gwcore_lease_store *store, char *dst, size_t dstlen,
                                size_t *needed)
{
	GWCORE_GUARD(store, "lease store");
	if (needed)
		*needed = 0;
	if (!store || (!dst && dstlen))
		return GWCORE_LEASE_EINVAL;
	if (dstlen)
		dst[0] = 0;
	store->err = "metrics are not built yet";
	return GWCORE_LEASE_ENOTSUP;
}
}
