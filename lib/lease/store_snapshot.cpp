// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's records as its backend writes them into a snapshot
// (backend.h, lease_source): a pool's members in the pool's order, then its
// kept unrestored leases, and gwcore_lease_compact().
#include <algorithm>

#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{
namespace
{

lease_ref ref_of(const std::string &owner, const held &h)
{
	return lease_ref{owner, h.addr, h.is_static, h.taken_us, h.seq, h.expires_us, h.hold};
}

} // namespace

bool sqlite_store::positions(int64_t pool_id, uint64_t &count) const
{
	auto it = by_id.find(pool_id);
	if (it == by_id.end())
		return false;
	count = uint64_t(it->second->ipp->listsize) + it->second->kept_order.size();
	return true;
}

uint64_t sqlite_store::visit(int64_t pool_id, uint64_t from, uint64_t to,
                             const std::function<void(const lease_ref &)> &fn) const
{
	auto it = by_id.find(pool_id);
	if (it == by_id.end())
		return 0;
	const sqlite_pool *p = it->second;
	uint64_t n = 0, members = p->ipp->listsize;
	for (uint64_t i = from; i < to && i < members; ++i) {
		const ippool_member *m = &p->ipp->members[i];
		// A member taken to hold back a kept lease's address has no record.
		if (!m->inuse || !m->userdata)
			continue;
		const auto *entry =
		        static_cast<const std::pair<const std::string, held> *>(m->userdata);
		fn(ref_of(entry->first, entry->second));
		++n;
	}
	for (uint64_t i = std::max(from, members); i < to && i - members < p->kept_order.size();
	     ++i) {
		auto k = p->by_owner.find(p->kept_order[i - members]);
		if (k == p->by_owner.end() || k->second.member)
			continue;
		fn(ref_of(k->first, k->second));
		++n;
	}
	return n;
}

int sqlite_store::compact()
{
	if (failed)
		return refuse_failed(this);
	if (opts.read_only) {
		err = "a read-only store writes nothing";
		return GWCORE_LEASE_EINVAL;
	}
	int rc = commit_pending(this, nullptr, false);
	if (rc != 0)
		return rc;
	if ((rc = be->compact_all(true)) != 0)
		return store_fail(this, rc);
	return 0;
}

} // namespace gwcore::lease_detail
