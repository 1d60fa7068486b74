// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's listings: every recorded lease, and each pool with its
// counts, read from the database (the pools need not be attached).
#include <algorithm>
#include <cstring>

#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{
namespace
{

// One pool's counts, as the listing of pools gives them.
int pool_stats(backend &be, const stored_pool &p, gwcore_lease_pool_stats &st)
{
	std::memset(&st, 0, sizeof(st));
	st.size = sizeof(st);
	std::memcpy(st.pool, p.name.data(), std::min(p.name.size(), sizeof(st.pool) - 1));
	st.family = p.family;
	std::memcpy(st.config, p.config.data(), std::min(p.config.size(), sizeof(st.config) - 1));
	return be.each_lease(p.id, [&](const stored_lease &l) -> int {
		++(l.is_static ? st.static_leases : st.dynamic_leases);
		if (!st.oldest_us || l.taken_us < st.oldest_us)
			st.oldest_us = l.taken_us;
		if (l.taken_us > st.newest_us)
			st.newest_us = l.taken_us;
		return 0;
	});
}

} // namespace

int sqlite_store::foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx)
{
	sqlite_pool view; // only its name is used by fill_lease
	int rc = be->each_pool([&](const stored_pool &p) -> int {
		if (pool_name && p.name != pool_name)
			return 0;
		view.rec = p;
		return be->each_lease(p.id, [&](const stored_lease &l) -> int {
			gwcore_lease lease;
			fill_lease(&lease, &view, l.owner,
			           held{nullptr, l.addr, l.is_static, l.taken_us, l.seq});
			return fn(&lease, ctx);
		});
	});
	if (rc <= -1001 && rc >= -1014)
		err = be->errmsg();
	return rc;
}

int sqlite_store::foreach_pool(gwcore_lease_pool_fn fn, void *ctx)
{
	int rc = be->each_pool([&](const stored_pool &p) -> int {
		gwcore_lease_pool_stats st;
		int r = pool_stats(*be, p, st);
		return r != 0 ? r : fn(&st, ctx);
	});
	if (rc <= -1001 && rc >= -1014)
		err = be->errmsg();
	return rc;
}

} // namespace gwcore::lease_detail
