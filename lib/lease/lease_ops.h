// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store as its backends implement it: one table of operations (the
// virtual functions below) that every public call of <gwcore/lease.h> goes
// through, after the checks all backends share (api.cpp). A backend derives
// its store and its attached pool from these two and is chosen by the URI's
// scheme at open. Never installed.
#ifndef GW_LEASE_STORE_IMPL_H
#define GW_LEASE_STORE_IMPL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gwcore/lease.h>

namespace gwcore::lease_detail
{

// A pool's definition as the store records it at each attach: enough to
// attach the pool again (gwcore_lease_attach_recorded()) and to check its
// leases against it (gwcore_lease_check()).
struct pool_definition {
	std::string name;
	// 4 or 6.
	int family = 0;
	// At least one of the two prefixes, of family.
	bool has_dyn = false;
	in46_prefix dyn{};
	bool has_stat = false;
	in46_prefix stat{};
	// IPPOOL_SKIP_* (0 on PostgreSQL).
	int flags = 0;
	std::vector<in46_prefix> blacklist;
	int keep_unrestorable = 0;
	// PostgreSQL's block length; 0 on SQLite.
	unsigned block_len = 0;
	uint32_t lifetime_s = 0;
	uint32_t hold_down_s = 0;
};

} // namespace gwcore::lease_detail

struct gwcore_lease_store {
	virtual ~gwcore_lease_store() = default;

	// Each operation answers as the public function of the same name does;
	// its arguments are checked for NULL already (api.cpp), the rest is the
	// backend's.

	// Make what is pending durable and let go of the database; the caller
	// deletes the store afterwards, whatever the result.
	virtual int close() = 0;
	virtual int attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool) = 0;
	virtual int flush(gwcore_lease_flush_info *info) = 0;
	virtual int tick(gwcore_lease_flush_info *info) = 0;
	virtual uint64_t durable_seq() const = 0;
	virtual uint64_t last_seq() const = 0;
	virtual int foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx) = 0;
	virtual int foreach_pool(gwcore_lease_pool_fn fn, void *ctx) = 0;
	virtual int foreach_block(const char *, gwcore_lease_block_fn, void *)
	{
		err = "the store has no blocks (a postgresql:// store's)";
		return GWCORE_LEASE_ENOTSUP;
	}
	// Fold the change log into the snapshot now (a store that keeps one).
	virtual int compact()
	{
		err = "the store keeps no change log (a sqlite: store's)";
		return GWCORE_LEASE_ENOTSUP;
	}
	// out is zeroed with out->size set; the backend fills what it has.
	virtual void get_stats(gwcore_lease_store_stats &out) const = 0;

	// The definition the store records for the pool name: 0, or
	// GWCORE_LEASE_ENOENT when it records no such pool, or a read's failure.
	virtual int definition(const char *name, gwcore::lease_detail::pool_definition &out) = 0;
	// Whether the store's handle is a node among others (PostgreSQL): it
	// has a node's figures (generation, blocks, claims) to show.
	virtual bool is_node() const
	{
		return false;
	}
	// The pool of that name attached through this handle, or nullptr.
	virtual gwcore_lease_pool *attached(const char *name) const = 0;
	// The clock lifetimes are decided by, in microseconds since 1970: the
	// options' clock or the system's (SQLite), the server's (PostgreSQL).
	virtual int now_us(int64_t &out) = 0;

	// The event loop's side. submit() gets a checked request whose pool is
	// one of this store's and its ticket; it settles the request by
	// complete() now or later.
	virtual int submit(const gwcore_lease_request &req, uint64_t ticket) = 0;
	virtual int fd() const
	{
		return -1;
	}
	virtual int timeout_ms() const = 0;
	virtual int process() = 0;

	// Settled requests, oldest first, until the caller takes them.
	void complete(const gwcore_lease_completion &c)
	{
		done.push_back(c);
	}
	std::deque<gwcore_lease_completion> done;
	// The ticket of the next submitted request; never 0.
	uint64_t next_ticket = 1;

	// The detail of the last failure, for gwcore_lease_errmsg().
	std::string err;
};

struct gwcore_lease_pool {
	virtual ~gwcore_lease_pool() = default;

	// The store the pool is attached to; it owns the pool.
	gwcore_lease_store *store = nullptr;
	// The pool's name, set by the public attach calls once attached.
	std::string name;

	virtual int alloc(const void *owner, size_t owner_len, const in46_addr &request,
	                  int wantstatic, gwcore_lease *out) = 0;
	virtual int release(const void *owner, size_t owner_len, gwcore_lease *out) = 0;
	virtual int find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const = 0;
	virtual int find_addr(const in46_addr &addr, gwcore_lease &out) const = 0;
	// As gwcore_lease_renew() and gwcore_lease_reclaim() (count not NULL).
	virtual int renew(const void *owner, size_t owner_len, gwcore_lease *out) = 0;
	virtual int reclaim(uint64_t *count) = 0;
	virtual const ippool *pool() const
	{
		return nullptr;
	}
	virtual size_t unrestored_count() const
	{
		return 0;
	}
	virtual int unrestored_at(size_t, gwcore_lease_unrestored &) const
	{
		return GWCORE_LEASE_EINVAL;
	}
};

namespace gwcore::lease_detail
{

// The backends' opens. opts is complete (defaults filled, the other
// backend's options refused already); on failure err says why and *out is
// left NULL. path is the part after "sqlite:", uri the whole postgresql://
// URI.
int open_sqlite_store(const std::string &path, const gwcore_lease_options &opts,
                      gwcore_lease_store **out, std::string &err);
int open_pg_store(const std::string &uri, const gwcore_lease_options &opts,
                  gwcore_lease_store **out, std::string &err);

// Whether name is a pool or node name: 1..max bytes 0x21..0x7e.
bool valid_name(const char *name, size_t max);

// The system's wall clock (CLOCK_REALTIME) in microseconds since 1970.
int64_t now_us();

// The public record of a lease of pool as a walk over the stores gathered
// it (reconcile, check): r has the owner, address, static flag, time taken,
// sequence number, node and end; the texts cut to their fields.
template <class R> void fill_record(gwcore_lease &l, const std::string &pool, const R &r)
{
	std::memset(&l, 0, sizeof(l));
	std::memcpy(l.pool, pool.data(), std::min(pool.size(), sizeof(l.pool) - 1));
	l.owner_len = r.owner.size();
	std::memcpy(l.owner, r.owner.data(), std::min(r.owner.size(), sizeof(l.owner)));
	l.addr = r.addr;
	l.is_static = r.is_static;
	l.taken_us = r.taken_us;
	l.seq = r.seq;
	std::memcpy(l.node, r.node.data(), std::min(r.node.size(), sizeof(l.node) - 1));
	l.expires_us = r.expires_us;
}

} // namespace gwcore::lease_detail

#endif // GW_LEASE_STORE_IMPL_H
