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
	held h{m, m->addr, m->inuse == 2, now_us(), s->last + 1};
	stored_lease l{std::string(owner), h.addr, h.is_static, h.taken_us, h.seq};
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
	s->undo.push_back(undo_entry{p, true, std::move(l.owner), held{}});
	if ((rc = end_change(s)) != 0)
		return rc;
	if (out)
		fill_lease(out, p, owner, h);
	return 0;
}

} // namespace

int sqlite_pool::alloc(const void *owner, size_t owner_len, const in46_addr &request,
                       int wantstatic, gwcore_lease *out)
{
	sqlite_store *s = sq;
	std::string_view key(static_cast<const char *>(owner), owner_len);
	auto it = by_owner.find(std::string(key));
	if (it != by_owner.end()) {
		if (out)
			fill_lease(out, this, key, it->second);
		return 0;
	}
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
	if (it == by_owner.end())
		return GWCORE_LEASE_ENOENT;
	if (s->failed)
		return refuse_failed(s);
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->erase(rec.id, key);
	if (rc != 0)
		return change_failed(s, rc);
	held before = it->second;
	held h = before;
	h.seq = ++s->last;
	if (h.member) {
		ippool_freeip(ipp, h.member);
	} else {
		kept_by_addr.erase(addr_key(h.addr));
		unblock_address(this, h.blocked);
	}
	by_owner.erase(it);
	s->undo.push_back(undo_entry{this, false, key, before});
	if ((rc = end_change(s)) != 0)
		return rc;
	if (out)
		fill_lease(out, this, key, h);
	return 0;
}

int sqlite_pool::find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const
{
	auto it = by_owner.find(std::string(static_cast<const char *>(owner), owner_len));
	if (it == by_owner.end())
		return GWCORE_LEASE_ENOENT;
	fill_lease(&out, this, it->first, it->second);
	return 0;
}

int sqlite_pool::find_addr(const in46_addr &addr, gwcore_lease &out) const
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(addr);
	if (family_of(addr) == rec.family && ippool_getip(ipp, &m, &req) == 0 && m && m->inuse &&
	    m->userdata) {
		auto *entry = static_cast<const std::pair<const std::string, held> *>(m->userdata);
		fill_lease(&out, this, entry->first, entry->second);
		return 0;
	}
	auto k = kept_by_addr.find(addr_key(addr));
	if (k == kept_by_addr.end() && addr.len == 16)
		k = kept_by_addr.find(slash64_key(addr));
	if (k == kept_by_addr.end())
		return GWCORE_LEASE_ENOENT;
	fill_lease(&out, this, k->second, by_owner.at(k->second));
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

int sqlite_store::timeout_ms() const
{
	if (!pending || !opts.interval_ms)
		return -1;
	int64_t left = pending_since_ms + opts.interval_ms - mono_ms();
	return left > 0 ? static_cast<int>(left) : 0;
}

int sqlite_store::process()
{
	int rc = tick(nullptr);
	settle();
	return rc;
}

} // namespace gwcore::lease_detail
