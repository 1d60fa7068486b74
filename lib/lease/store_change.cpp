// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's changes: allocation and release through the pool,
// each written in the open transaction, the finds, and the event loop's
// side (a submitted change carried out at once, its completion when it is
// durable).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{
namespace
{

// Whether addr is the address of a kept lease, or lies in a kept /64.
bool held_by_kept(const sqlite_pool *p, const in46_addr &addr)
{
	if (p->kept_by_addr.empty())
		return false;
	if (p->kept_by_addr.count(addr_key(addr)))
		return true;
	return addr.len == 16 && p->kept_by_addr.count(slash64_key(addr));
}

// Write a new lease for owner; on failure give the member back.
int record_alloc(sqlite_pool *p, std::string_view owner, ippool_member *m, gwcore_lease *out)
{
	sqlite_store *s = p->sq;
	int64_t now = s->clock();
	held h{m, m->addr, m->inuse == 2, now, s->last + 1};
	h.expires_us = lease_end(p, now);
	stored_lease l = row_of(owner, h);
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->insert(p->rec.id, l);
	if (rc != 0) {
		// The member first: undoing the batch may take its address again.
		ippool_freeip(p->ipp, m);
		return change_failed(s, rc);
	}
	++s->last;
	auto it = p->by_owner.emplace(l.owner, h).first;
	m->userdata = &*it;
	index_end(p, l.owner, h);
	s->undo.push_back(undo_entry{p, change_kind::alloc, std::move(l.owner), held{}});
	if ((rc = end_change(s)) != 0)
		return rc;
	if (out)
		fill_lease(out, p, owner, h);
	return 0;
}

// The owner of entry allocating again: its lease back as it is (a pool
// without a lifetime), renewed, or, expired or held down for it, the same
// address as a lease again (a change).
int again(sqlite_pool *p, std::pair<const std::string, held> &entry, gwcore_lease *out)
{
	sqlite_store *s = p->sq;
	held h = entry.second;
	int64_t now = s->clock();
	bool as_is = !h.hold && !p->lifetime_s && !h.expires_us;
	// A failed store still answers an owner with the durable lease it holds.
	if (as_is || (s->failed && !h.hold && !is_expired(h, now))) {
		if (out)
			fill_lease(out, p, entry.first, h);
		return 0;
	}
	if (s->failed)
		return refuse_failed(s);
	int counted = h.hold ? 0 : 1;
	if (h.hold)
		h.taken_us = now;
	h.hold = false;
	h.expires_us = lease_end(p, now);
	int rc = rewrite(p, entry, h, counted);
	if (rc == 0)
		h.seq = s->last, rc = end_change(s);
	if (rc == 0 && out)
		fill_lease(out, p, entry.first, h);
	return rc;
}

} // namespace

int sqlite_pool::alloc(const void *owner, size_t owner_len, const in46_addr &request,
                       int wantstatic, gwcore_lease *out)
{
	sqlite_store *s = sq;
	std::string_view key(static_cast<const char *>(owner), owner_len);
	auto it = by_owner.find(std::string(key));
	if (it != by_owner.end())
		return again(this, *it, out);
	if (s->failed)
		return refuse_failed(s);
	if (wantstatic && held_by_kept(this, request)) {
		s->err = std::string("address held by a kept lease: ") + in46a_ntoa(&request);
		return GWCORE_LEASE_EHELD;
	}
	// The transaction first: a change that cannot wait for another client's
	// lock is refused before the pool is touched.
	bool opened = !s->pending;
	int rc = begin_change(s);
	if (rc != 0)
		return change_failed(s, rc);
	ippool_member *m = nullptr;
	if ((rc = ippool_newip(ipp, &m, &request, wantstatic)) != 0) {
		if (opened) {
			s->be->rollback();
			s->pending = false;
		}
		return rc;
	}
	return record_alloc(this, key, m, out);
}

int sqlite_pool::release(const void *owner, size_t owner_len, gwcore_lease *out)
{
	sqlite_store *s = sq;
	std::string key(static_cast<const char *>(owner), owner_len);
	auto it = by_owner.find(key);
	if (it == by_owner.end() || it->second.hold)
		return GWCORE_LEASE_ENOENT;
	if (s->failed)
		return refuse_failed(s);
	gwcore_lease given;
	int rc = end_record(this, it, true, 0, &given);
	if (rc == 0)
		rc = end_change(s);
	if (rc == 0 && out)
		*out = given;
	return rc;
}

// Held addresses and expired leases are no leases a find reports.
int sqlite_pool::find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const
{
	auto it = by_owner.find(std::string(static_cast<const char *>(owner), owner_len));
	if (it == by_owner.end() || it->second.hold || is_expired(it->second, sq->clock()))
		return GWCORE_LEASE_ENOENT;
	fill_lease(&out, this, it->first, it->second);
	return 0;
}

int sqlite_pool::find_addr(const in46_addr &addr, gwcore_lease &out) const
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(addr);
	const std::pair<const std::string, held> *entry = nullptr;
	if (family_of(addr) == rec.family && ippool_getip(ipp, &m, &req) == 0 && m && m->inuse &&
	    m->userdata) {
		entry = static_cast<const std::pair<const std::string, held> *>(m->userdata);
	} else {
		auto k = kept_by_addr.find(addr_key(addr));
		if (k == kept_by_addr.end() && addr.len == 16)
			k = kept_by_addr.find(slash64_key(addr));
		if (k != kept_by_addr.end())
			entry = &*by_owner.find(k->second);
	}
	if (!entry || entry->second.hold || is_expired(entry->second, sq->clock()))
		return GWCORE_LEASE_ENOENT;
	fill_lease(&out, this, entry->first, entry->second);
	return 0;
}

// A completion's reason, cut to its field.
static void set_text(gwcore_lease_completion &c, const char *text)
{
	std::snprintf(c.text, sizeof(c.text), "%s", text);
}

// The reason of a refused request: the store's detail of it, else the
// result's own text (the pool's for its refusals).
static const char *reason_of(int result, const std::string &detail)
{
	if (result < -1000)
		return detail.empty() ? gwcore_lease_strerror(result) : detail.c_str();
	return ippool_strerror(result);
}

// The event loop's side. A change to a local file is carried out at once
// (no network to wait for); its completion waits for its durability.
int sqlite_store::submit(const gwcore_lease_request &req, uint64_t ticket)
{
	auto *p = static_cast<sqlite_pool *>(req.pool);
	gwcore_lease_completion c{};
	c.ticket = ticket;
	c.user = req.user;
	err.clear(); // the reason below is this request's, never an older one
	if (req.kind == GWCORE_LEASE_REQ_ALLOC)
		c.result = p->alloc(req.owner, req.owner_len, req.addr, req.wantstatic, &c.lease);
	else if (req.kind == GWCORE_LEASE_REQ_RENEW)
		c.result = p->renew(req.owner, req.owner_len, &c.lease);
	else
		c.result = p->release(req.owner, req.owner_len, &c.lease);
	if (c.result != 0)
		set_text(c, reason_of(c.result, err));
	// An owner's lease given back by an earlier change is durable with
	// that change, which may still be pending.
	if (c.result == 0 && c.lease.seq > durable)
		unsettled.push_back(waiting{c, c.lease.seq});
	else
		complete(c);
	return 0;
}

// Answer the submitted requests the last flush settled: made durable, or
// lost with the batch that failed.
void sqlite_store::settle()
{
	while (!unsettled.empty() && (failed || unsettled.front().seq <= durable)) {
		gwcore_lease_completion c = unsettled.front().c;
		if (unsettled.front().seq > durable) {
			c.result = GWCORE_LEASE_EIO;
			std::memset(&c.lease, 0, sizeof(c.lease));
			set_text(c, reason_of(c.result, fail_cause));
		}
		complete(c);
		unsettled.pop_front();
	}
}

// The sooner of the group flush's due time and the next end among the
// attached pools (0 while a slice is due); -1 when neither is.
int sqlite_store::timeout_ms() const
{
	if (failed)
		return -1;
	int64_t flush_left = -1;
	if (pending && opts.interval_ms) {
		int64_t left = pending_since_ms + opts.interval_ms - mono_ms();
		flush_left = left > 0 ? left : 0;
	}
	int64_t end_left = next_end_ms(this);
	if (flush_left < 0 || (end_left >= 0 && end_left < flush_left))
		flush_left = end_left;
	return static_cast<int>(flush_left);
}

int sqlite_store::process()
{
	int rc = tick(nullptr);
	settle();
	return rc;
}

} // namespace gwcore::lease_detail
