// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's lifetimes: a lease's end set when it is taken and
// renewed, the index of ends a tick reclaims from in slices, the hold-down
// of an address after its lease ended, and the timer that says when the
// next end is due.
#include <climits>
#include <string>
#include <string_view>

#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{

int64_t lease_end(const sqlite_pool *p, int64_t now)
{
	return p->lifetime_s ? now + int64_t(p->lifetime_s) * 1000000 : 0;
}

void unindex_end(sqlite_pool *p, const std::string &owner, const held &h)
{
	if (h.expires_us)
		p->ends.erase({h.expires_us, owner});
}

void index_end(sqlite_pool *p, const std::string &owner, const held &h)
{
	if (h.expires_us)
		p->ends.emplace(h.expires_us, owner);
}

stored_lease row_of(std::string_view owner, const held &h)
{
	return stored_lease{std::string(owner), h.addr, h.is_static, h.taken_us, h.seq,
	                    h.expires_us,       h.hold};
}

namespace
{

void count(sqlite_pool *p, int counted)
{
	if (counted)
		++(counted == 1 ? p->renewed : p->reclaimed);
}

} // namespace

int rewrite(sqlite_pool *p, std::pair<const std::string, held> &entry, held h, int counted)
{
	sqlite_store *s = p->sq;
	h.member = entry.second.member;
	h.seq = s->last + 1;
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->update(p->rec.id, row_of(entry.first, h));
	if (rc != 0)
		return change_failed(s, rc);
	++s->last;
	s->undo.push_back(undo_entry{p, change_kind::update, entry.first, entry.second, counted});
	unindex_end(p, entry.first, entry.second);
	entry.second = h;
	index_end(p, entry.first, entry.second);
	count(p, counted);
	return 0;
}

int end_record(sqlite_pool *p, owner_index<held>::iterator it, bool wants_hold,
               int counted, gwcore_lease *out)
{
	sqlite_store *s = p->sq;
	held before = it->second;
	std::string key = it->first;
	if (wants_hold && p->hold_down_s && before.member) {
		// The address stays taken for its owner until the hold ends.
		held h = before;
		h.hold = true;
		h.expires_us = s->clock() + int64_t(p->hold_down_s) * 1000000;
		int rc = rewrite(p, *it, h, counted);
		if (rc == 0 && out)
			before.seq = s->last, fill_lease(out, p, key, before);
		return rc;
	}
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->erase(p->rec.id, key);
	if (rc != 0)
		return change_failed(s, rc);
	++s->last;
	if (before.member) {
		ippool_freeip(p->ipp, before.member);
	} else {
		p->kept_by_addr.erase(addr_key(before.addr));
		unblock_address(p, before.blocked);
	}
	unindex_end(p, key, before);
	p->by_owner.erase(it);
	s->undo.push_back(undo_entry{p, change_kind::erase, key, before, counted});
	count(p, counted);
	if (out)
		before.seq = s->last, fill_lease(out, p, key, before);
	return 0;
}

int sqlite_pool::renew(const void *owner, size_t owner_len, gwcore_lease *out)
{
	sqlite_store *s = sq;
	auto it = by_owner.find(std::string(static_cast<const char *>(owner), owner_len));
	int64_t now = s->clock();
	if (it == by_owner.end() || it->second.hold || is_expired(it->second, now)) {
		s->err = it == by_owner.end() ? "no lease of that owner"
		         : it->second.hold    ? "the owner's address is held down: allocate again"
		                              : "the owner's lease expired: allocate again";
		return GWCORE_LEASE_ENOENT;
	}
	held h = it->second;
	if (lifetime_s) {
		if (s->failed)
			return refuse_failed(s);
		h.expires_us = lease_end(this, now);
		int rc = rewrite(this, *it, h, 1);
		if (rc == 0)
			h.seq = s->last, rc = end_change(s);
		if (rc != 0)
			return rc;
	}
	if (out)
		fill_lease(out, this, std::string_view(static_cast<const char *>(owner), owner_len),
		           h);
	return 0;
}

namespace
{

// The attached pool (of only, when given) whose soonest end is due at now
// and soonest of all; nullptr when none is due.
sqlite_pool *due_pool(sqlite_store *s, sqlite_pool *only, int64_t now)
{
	sqlite_pool *best = nullptr;
	auto soonest = [](const sqlite_pool *p) { return p->ends.begin()->first; };
	for (auto &[name, p] : s->pools) {
		sqlite_pool *q = p.get();
		if ((only && q != only) || q->ends.empty() || soonest(q) > now)
			continue;
		if (!best || soonest(q) < soonest(best))
			best = q;
	}
	return best;
}

} // namespace

int reclaim_slice(sqlite_store *s, sqlite_pool *only, gwcore_lease_flush_info *info,
                  unsigned *ended)
{
	int64_t now = s->clock();
	unsigned done = 0;
	if (ended)
		*ended = 0;
	for (; done < GWCORE_LEASE_RECLAIM_SLICE; ++done) {
		sqlite_pool *p = due_pool(s, only, now);
		if (!p)
			break;
		auto it = p->by_owner.find(p->ends.begin()->second);
		if (it == p->by_owner.end()) {
			// Cannot be: every record leaves the index before it goes.
			p->ends.erase(p->ends.begin());
			continue;
		}
		// A lease ends held down (when the pool has a hold-down); a hold
		// that ran out ends for good.
		bool lease = !it->second.hold;
		int rc = end_record(p, it, lease, lease ? 2 : 0, nullptr);
		if (rc != 0)
			return rc;
	}
	if (!done)
		return 0;
	if (ended)
		*ended = done;
	if (s->opts.durability == GWCORE_LEASE_SYNC)
		return commit_pending(s, info);
	return end_change(s);
}

int sqlite_pool::reclaim(uint64_t *count)
{
	sqlite_store *s = sq;
	*count = 0;
	if (s->failed)
		return refuse_failed(s);
	uint64_t start = reclaimed;
	int rc = 0;
	// Until a slice finds nothing due (never longer, whatever the clock does).
	for (unsigned ended = 1; rc == 0 && ended;)
		rc = reclaim_slice(s, this, nullptr, &ended);
	// A failed slice's leases (in group mode the whole batch's) were
	// taken back from the count with the undo.
	*count = reclaimed > start ? reclaimed - start : 0;
	return rc;
}

int64_t next_end_ms(const sqlite_store *s)
{
	int64_t soonest = INT64_MAX;
	for (const auto &[name, p] : s->pools)
		if (!p->ends.empty() && p->ends.begin()->first < soonest)
			soonest = p->ends.begin()->first;
	if (soonest == INT64_MAX)
		return -1;
	int64_t left_us = soonest - s->clock();
	if (left_us <= 0)
		return 0;
	int64_t ms = (left_us + 999) / 1000;
	return ms < INT_MAX ? ms : INT_MAX;
}

} // namespace gwcore::lease_detail
