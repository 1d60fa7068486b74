// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The postgresql:// store's calls on leases that end: renewal (a request of
// the batch, as alloc and release), reclaiming a pool now (slice after
// slice, each one job of the store's thread within its bound), the pool's
// recorded definition, and the database server's clock.
#include <cstring>
#include <memory>
#include <string>

#include <gwcore/ippool.h>
#include <gwcore/lease.h>
#include "lease_pg.h"

#include "pg_jobs.h"
#include "pg_store.h"

namespace gwcore::lease_detail
{

static_assert(GWCORE_PGSTORE_RECLAIM_SLICE == GWCORE_LEASE_RECLAIM_SLICE,
              "a reclaim slice of the engine is the interface's");

int pg_pool::renew(const void *owner, size_t owner_len, gwcore_lease *out)
{
	if (!pg_owner_ok(owner, owner_len, pg->err))
		return GWCORE_LEASE_EINVAL;
	pg_queued q;
	q.kind = GWCORE_PGSTORE_RENEW;
	q.owner.assign(static_cast<const char *>(owner), owner_len);
	gwcore_lease_completion c{};
	int rc = pg->call(*this, std::move(q), c);
	if (rc != 0)
		return rc;
	if (c.result == 0 && out)
		*out = c.lease;
	return c.result;
}

// Slice after slice, each waited for within the bound of one request; a
// slice the server did not answer ends the call (the slices before stay
// reclaimed, *count says how many).
int pg_pool::reclaim(uint64_t *count)
{
	*count = 0;
	for (;;) {
		auto job = std::make_shared<pg_reclaim_job>();
		job->pool = this;
		job->eng = eng;
		pg->worker.post(job);
		if (!pg->wait_until(pg->call_bound_ms(), [&] { return job->taken; })) {
			pg->err = "a reclaim slice was not answered within " +
			          std::to_string(pg->call_bound_ms()) + " ms";
			return GWCORE_LEASE_EUNAVAIL;
		}
		*count += job->reclaimed;
		if (job->rc != 0) {
			pg->err = "node " + pg->node + " holds no valid ownership of pool " + name +
			          " (fenced, or the server did not answer): nothing more reclaimed";
			return GWCORE_LEASE_EUNAVAIL;
		}
		if (!job->more)
			return 0;
	}
}

gwcore_lease_pool *pg_store::attached(const char *name) const
{
	auto it = pools.find(name);
	return it == pools.end() ? nullptr : it->second.get();
}

namespace
{

struct found_pool {
	bool found = false;
	gwcore_pgstore_pool_row row{};
};

int keep_pool(const gwcore_pgstore_pool_row *row, void *ctx)
{
	auto *f = static_cast<found_pool *>(ctx);
	f->found = true;
	f->row = *row;
	return 0;
}

bool parse_prefix(const char *text, in46_prefix &out)
{
	size_t len = 0;
	if (ippool_aton(&out.addr, &len, text, 0) != 0)
		return false;
	out.prefixlen = static_cast<uint8_t>(len);
	return true;
}

} // namespace

// The pools table's row: the prefixes, block length, lifetime and
// hold-down the pool was last attached with (flags, blacklist and kept
// unrestorable leases are not options of this store).
int pg_store::definition(const char *name, pool_definition &out)
{
	found_pool f;
	char why[512] = "";
	int rc = gwcore_pgstore_each_pool(uri.c_str(), name, 0, keep_pool, &f, why, sizeof(why));
	if (rc != 0) {
		err = why;
		return GWCORE_LEASE_EUNAVAIL;
	}
	if (!f.found) {
		err = std::string("the store records no pool ") + name;
		return GWCORE_LEASE_ENOENT;
	}
	out = pool_definition{};
	out.name = f.row.pool;
	out.family = f.row.family;
	out.has_dyn = parse_prefix(f.row.prefix, out.dyn);
	out.has_stat = *f.row.static_prefix && parse_prefix(f.row.static_prefix, out.stat);
	if (!out.has_dyn || (*f.row.static_prefix && !out.has_stat)) {
		err = std::string("pool ") + name +
		      " is recorded with a prefix that does not parse";
		return GWCORE_LEASE_EFORMAT;
	}
	out.block_len = f.row.block_len;
	out.lifetime_s = f.row.lifetime_s;
	out.hold_down_s = f.row.hold_down_s;
	return 0;
}

// This host's clock with the offset to the server's that a node measured
// at its last tick; with no pool attached, the server asked.
int pg_store::now_us(int64_t &out)
{
	int64_t local = lease_detail::now_us();
	for (const auto &[name, p] : pools) {
		out = local + p->st.clock_offset_us;
		return 0;
	}
	char why[512] = "";
	if (gwcore_pgstore_server_clock(uri.c_str(), opts.request_timeout_ms, &out, why,
	                                sizeof(why)) != 0) {
		err = why;
		return GWCORE_LEASE_EUNAVAIL;
	}
	return 0;
}

} // namespace gwcore::lease_detail
