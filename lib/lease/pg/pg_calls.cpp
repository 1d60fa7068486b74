// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The blocking calls of a postgresql:// pool (each one request through the
// event loop), and the listings and statistics of the store.
#include <algorithm>
#include <cstring>
#include <string>

#include <gwcore/in46_addr.h>
#include <gwcore/lease.h>
#include "lease_pg.h"

#include "pg_store.h"

namespace gwcore::lease_detail
{

namespace
{

// Answer a blocking call: its result, and the lease through out.
int answer(int rc, const gwcore_lease_completion &c, gwcore_lease *out)
{
	if (rc != 0)
		return rc;
	if (c.result == 0 && out)
		*out = c.lease;
	return c.result;
}

pg_queued request(int kind, const void *owner, size_t owner_len)
{
	pg_queued q;
	q.kind = kind;
	if (owner)
		q.owner.assign(static_cast<const char *>(owner), owner_len);
	return q;
}

} // namespace

int pg_pool::alloc(const void *owner, size_t owner_len, const in46_addr &request_addr,
                   int wantstatic, gwcore_lease *out)
{
	if (!pg_owner_ok(owner, owner_len, pg->err))
		return GWCORE_LEASE_EINVAL;
	pg_queued q = request(GWCORE_PGSTORE_ALLOC, owner, owner_len);
	q.addr = request_addr;
	q.wantstatic = wantstatic;
	gwcore_lease_completion c{};
	return answer(pg->call(*this, std::move(q), c), c, out);
}

int pg_pool::release(const void *owner, size_t owner_len, gwcore_lease *out)
{
	if (!pg_owner_ok(owner, owner_len, pg->err))
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_completion c{};
	return answer(pg->call(*this, request(GWCORE_PGSTORE_RELEASE, owner, owner_len), c), c,
	              out);
}

// A find changes nothing of the pool, but it goes through the store's
// queue like any request.
int pg_pool::find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const
{
	if (!pg_owner_ok(owner, owner_len, pg->err))
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_completion c{};
	auto *self = const_cast<pg_pool *>(this);
	return answer(pg->call(*self, request(GWCORE_PGSTORE_FIND_OWNER, owner, owner_len), c), c,
	              &out);
}

int pg_pool::find_addr(const in46_addr &addr, gwcore_lease &out) const
{
	in46_addr a = addr;
	if ((family == 4) != (a.len == 4) || (a.len != 4 && a.len != 8 && a.len != 16))
		return GWCORE_LEASE_ENOENT;
	// A dynamic IPv6 lease is its /64: an address in it names it.
	if (a.len == 16 && !(has_stat && in46a_within_prefix(&a, &stat.addr, stat.prefixlen)))
		a.len = 8;
	pg_queued q = request(GWCORE_PGSTORE_FIND, nullptr, 0);
	q.addr = a;
	gwcore_lease_completion c{};
	auto *self = const_cast<pg_pool *>(this);
	return answer(pg->call(*self, std::move(q), c), c, &out);
}

void pg_store::get_stats(gwcore_lease_store_stats &out) const
{
	for (const auto &[name, p] : pools) {
		const gwcore_pgstore_stats &s = p->st;
		out.changes += s.changes;
		out.batches += s.batches;
		out.generation = std::max(out.generation, s.generation);
		out.blocks += s.blocks;
		out.members += s.members;
		out.free += s.free;
		out.claims += s.claims;
		out.takeovers += s.takeovers;
		out.fenced += s.fenced;
		out.reconnects += s.reconnects;
		out.is_fenced = out.is_fenced || s.is_fenced;
		// The pool's own figures as its node's last tick read them.
		out.renewed += s.renewed;
		out.reclaimed += s.reclaimed;
		out.held += s.held;
		out.expired += s.expired;
		if (s.oldest_us && (!out.oldest_us || s.oldest_us < out.oldest_us))
			out.oldest_us = s.oldest_us;
	}
}

namespace
{

// A listing's bound: the engine's own for listings (they read whole tables).
constexpr unsigned listing_bound_ms = 0;

template <typename Fn> struct visit {
	Fn fn;
	void *ctx;
	int rc = 0;
	const pg_store *store = nullptr;
};

// The result of a listing: the caller's function's own non-zero result
// (which the engine's -1 must not be confused with), or the engine's failure.
template <typename V> int listing_result(pg_store &s, int rc, const V &v, const char *why)
{
	if (v.rc != 0)
		return v.rc;
	if (rc == 0)
		return 0;
	s.err = why;
	return GWCORE_LEASE_EUNAVAIL;
}

void copy_name(char *to, size_t size, const char *from)
{
	std::memcpy(to, from, std::min(std::strlen(from), size - 1));
}

int lease_row(const gwcore_pgstore_lease_row *r, void *ctx)
{
	auto *v = static_cast<visit<gwcore_lease_visit_fn> *>(ctx);
	gwcore_lease l{};
	copy_name(l.pool, sizeof(l.pool), r->pool);
	l.owner_len = std::min(r->owner_len, sizeof(l.owner));
	std::memcpy(l.owner, r->owner, l.owner_len);
	l.addr = r->addr;
	l.is_static = r->is_static ? 1 : 0;
	l.taken_us = r->taken_us;
	copy_name(l.node, sizeof(l.node), r->node);
	l.expires_us = r->ends_us;
	l.held = r->held ? 1 : 0;
	v->rc = v->fn(&l, v->ctx);
	return v->rc ? 1 : 0;
}

int block_row(const gwcore_pgstore_block_row *r, void *ctx)
{
	auto *v = static_cast<visit<gwcore_lease_block_fn> *>(ctx);
	gwcore_lease_block b{};
	copy_name(b.pool, sizeof(b.pool), r->pool);
	b.prefix = r->prefix;
	b.index = r->idx;
	copy_name(b.node, sizeof(b.node), r->node);
	b.leases = r->leases;
	b.state = r->state == GWCORE_PGSTORE_BLOCK_LIVE      ? GWCORE_LEASE_BLOCK_LIVE
	          : r->state == GWCORE_PGSTORE_BLOCK_EXPIRED ? GWCORE_LEASE_BLOCK_EXPIRED
	                                                     : GWCORE_LEASE_BLOCK_FREE;
	v->rc = v->fn(&b, v->ctx);
	return v->rc ? 1 : 0;
}

int pool_row(const gwcore_pgstore_pool_row *r, void *ctx)
{
	auto *v = static_cast<visit<gwcore_lease_pool_fn> *>(ctx);
	gwcore_lease_pool_stats st{};
	st.size = sizeof(st);
	copy_name(st.pool, sizeof(st.pool), r->pool);
	st.family = r->family;
	std::string config = std::string(r->prefix) +
	                     " static=" + (*r->static_prefix ? r->static_prefix : "-") +
	                     " block=/" + std::to_string(r->block_len);
	if (r->lifetime_s)
		config += " lifetime=" + std::to_string(r->lifetime_s);
	if (r->hold_down_s)
		config += " hold_down=" + std::to_string(r->hold_down_s);
	copy_name(st.config, sizeof(st.config), config.c_str());
	st.dynamic_leases = r->dynamic_leases;
	st.static_leases = r->static_leases;
	st.oldest_us = r->oldest_taken_us;
	st.newest_us = r->newest_taken_us;
	st.block_len = r->block_len;
	st.blocks = r->blocks;
	st.blocks_owned = r->blocks_owned;
	st.nodes_live = r->nodes_live;
	st.lifetime_s = r->lifetime_s;
	st.hold_down_s = r->hold_down_s;
	st.held = r->held;
	st.expired = r->expired;
	// This handle's counts, for a pool attached through it.
	auto p = v->store->pools.find(r->pool);
	if (p != v->store->pools.end()) {
		st.renewed = p->second->st.renewed;
		st.reclaimed = p->second->st.reclaimed;
	}
	v->rc = v->fn(&st, v->ctx);
	return v->rc ? 1 : 0;
}

} // namespace

// The listings read the database over a connection of their own, on the
// caller's thread (the callback is the caller's), within their bound.
int pg_store::foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx)
{
	visit<gwcore_lease_visit_fn> v{fn, ctx};
	char why[512] = "";
	int rc = gwcore_pgstore_each_lease(uri.c_str(), pool_name, listing_bound_ms, lease_row, &v,
	                                   why, sizeof(why));
	return listing_result(*this, rc, v, why);
}

int pg_store::foreach_block(const char *pool_name, gwcore_lease_block_fn fn, void *ctx)
{
	visit<gwcore_lease_block_fn> v{fn, ctx};
	char why[512] = "";
	int rc = gwcore_pgstore_each_block(uri.c_str(), pool_name, listing_bound_ms, block_row, &v,
	                                   why, sizeof(why));
	return listing_result(*this, rc, v, why);
}

int pg_store::foreach_pool(gwcore_lease_pool_fn fn, void *ctx)
{
	visit<gwcore_lease_pool_fn> v{fn, ctx, 0, this};
	char why[512] = "";
	int rc = gwcore_pgstore_each_pool(uri.c_str(), nullptr, listing_bound_ms, pool_row, &v, why,
	                                  sizeof(why));
	return listing_result(*this, rc, v, why);
}

} // namespace gwcore::lease_detail
