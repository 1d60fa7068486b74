// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite lease store: pools rebuilt from their configuration, leases
// indexed by owner in memory, every change written through a backend. This
// part: opening and closing, the transaction a change goes into, and the
// undo in memory of a transaction that cannot be made durable.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <gwcore/debug.h>
#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{

// The key of an address in the index of kept unrestored leases.
std::string addr_key(const in46_addr &a)
{
	return std::string(reinterpret_cast<const char *>(&a.v6), a.len);
}

// The key of the /64 holding an IPv6 address (a kept dynamic lease is
// recorded as its /64, length 8).
std::string slash64_key(const in46_addr &a)
{
	return std::string(reinterpret_cast<const char *>(&a.v6), 8);
}

int64_t mono_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void fill_lease(gwcore_lease *out, const sqlite_pool *p, std::string_view owner, const held &h)
{
	std::memset(out, 0, sizeof(*out));
	std::memcpy(out->pool, p->rec.name.data(), p->rec.name.size());
	out->owner_len = owner.size();
	std::memcpy(out->owner, owner.data(), owner.size());
	out->addr = h.addr;
	out->is_static = h.is_static ? 1 : 0;
	out->taken_us = h.taken_us;
	out->seq = h.seq;
	out->expires_us = h.expires_us;
	out->held = h.hold ? 1 : 0;
}

// The family (4 or 6) of an address length, 0 for none.
int family_of(const in46_addr &a)
{
	return a.len == 4 ? 4 : (a.len == 8 || a.len == 16) ? 6 : 0;
}

// The request that names exactly the address a lease holds: a /64 becomes
// the full address of its first interface identifier... of the prefix as
// recorded (the pool finds the /64 containing it).
in46_addr request_for(const in46_addr &a)
{
	in46_addr r = a;
	if (a.len == 8)
		r.len = 16; // bytes 8..15 are zero as recorded
	return r;
}

namespace
{

// Put memory back as at the last durable point (below, with the pool's side).
void undo_pending(sqlite_store *s);

// Another client of the database held its lock past the busy timeout: the
// change is refused and undone, the store goes on.
int store_busy(sqlite_store *s)
{
	s->err = s->be->errmsg() + " (the database is locked by another client; waited " +
	         std::to_string(s->opts.busy_timeout_ms) + " ms)";
	s->be->rollback();
	s->pending = false;
	undo_pending(s);
	s->last = s->durable;
	return GWCORE_LEASE_EBUSY;
}

} // namespace

// A write that failed leaves the database's state unknown to us (a failed
// sync may have lost pages, or left them on disk after all): the
// transaction is rolled back, its changes are undone in memory, and the
// store fails: every later change is refused until it is opened again.
// last_seq keeps the numbers the lost changes had: durable_seq + 1 up to
// last_seq.
int store_fail(sqlite_store *s, int rc)
{
	(void)rc;
	s->err = s->be->errmsg();
	s->fail_cause = s->err;
	s->failed = true;
	s->be->rollback();
	s->pending = false;
	undo_pending(s);
	s->settle();
	logp2(DIP, 7, __FILE__, __LINE__, 0, "Lease store failed: %s\n", s->err.c_str());
	return GWCORE_LEASE_EIO;
}

// The result of a failed write of a change: busy when the lock could not be
// had and nothing but this change is lost by it, else a storage failure (a
// batch's earlier changes are never dropped under a busy answer).
int change_failed(sqlite_store *s, int rc)
{
	return rc == GWCORE_LEASE_EBUSY && s->undo.empty() ? store_busy(s) : store_fail(s, rc);
}

int refuse_failed(sqlite_store *s)
{
	s->err = "the store failed earlier (" + s->fail_cause + "); close it and open it again";
	return GWCORE_LEASE_EFAILED;
}

// Commit the open transaction: every change given so far becomes durable.
// On failure nothing is reported durable (info: count 0). may_wait: a group
// batch whose commit found the database locked may stay pending for a later
// flush; else that fails the store too.
int commit_pending(sqlite_store *s, gwcore_lease_flush_info *info, bool may_wait)
{
	uint64_t covered = s->last - s->durable;
	if (info) {
		info->count = 0;
		info->durable_seq = s->durable;
	}
	if (s->pending) {
		int rc = s->be->set_seq(s->last);
		if (rc == 0)
			rc = s->be->commit();
		if (rc == GWCORE_LEASE_EBUSY && s->opts.durability == GWCORE_LEASE_GROUP &&
		    may_wait) {
			// The transaction stays open (SQLite keeps it after a busy
			// COMMIT): the batch waits for the next flush.
			s->err = s->be->errmsg() + " (the database is locked by another client)";
			return GWCORE_LEASE_EBUSY;
		}
		// Synchronous: the transaction holds only the change being answered.
		if (rc == GWCORE_LEASE_EBUSY && s->opts.durability == GWCORE_LEASE_SYNC)
			return store_busy(s);
		if (rc != 0)
			return store_fail(s, rc);
		s->pending = false;
		// A transaction that made no change durable (attaching a pool
		// records only its configuration) is no batch.
		if (covered) {
			s->batches++;
			s->changes += covered;
		}
	}
	s->undo.clear();
	s->durable = s->last;
	s->settle();
	if (info) {
		info->count = covered;
		info->durable_seq = s->durable;
	}
	return 0;
}

// Open the transaction a change goes into (group commit: the batch's).
// Returns the backend's result: the caller gives back what it took first.
int begin_change(sqlite_store *s)
{
	if (s->pending)
		return 0;
	int rc = s->be->begin();
	if (rc != 0)
		return rc;
	s->pending = true;
	s->pending_since_ms = mono_ms();
	return 0;
}

// After a change was written: commit it (synchronous) or let the batch
// grow, committing it when the interval has run out. A batch whose commit
// found the database locked stays pending: the change is in it.
int end_change(sqlite_store *s)
{
	if (s->opts.durability == GWCORE_LEASE_SYNC)
		return commit_pending(s, nullptr);
	if (s->opts.interval_ms && mono_ms() - s->pending_since_ms >= s->opts.interval_ms) {
		int rc = commit_pending(s, nullptr);
		return rc == GWCORE_LEASE_EBUSY ? 0 : rc;
	}
	return 0;
}

namespace
{

// Whether member m of the pool is a at once, or the /64 holding the IPv6 address a.
bool member_holds(const ippool_member *m, const in46_addr &a)
{
	if (in46a_equal(&m->addr, &a))
		return true;
	return m->addr.len == 8 && a.len == 16 && std::memcmp(&m->addr.v6, &a.v6, 8) == 0;
}

} // namespace

// Hold back the address of a kept unrestored lease when the new pool has a
// free dynamic member of exactly that address (or the /64 holding it), so
// that nobody else gets it. Returns the member taken, or nullptr.
ippool_member *block_address(sqlite_pool *p, const in46_addr &a)
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(a);
	if (ippool_getip(p->ipp, &m, &req) != 0 || !m || m->inuse || !member_holds(m, a))
		return nullptr;
	ippool_member *found = m;
	if (ippool_newip(p->ipp, &m, &req, 0) != 0)
		return nullptr;
	if (m != found) {
		ippool_freeip(p->ipp, m);
		return nullptr;
	}
	m->userdata = nullptr;
	p->blocked.push_back(m);
	return m;
}

// Give back the member held for a kept lease's address.
void unblock_address(sqlite_pool *p, ippool_member *m)
{
	if (!m)
		return;
	p->blocked.erase(std::remove(p->blocked.begin(), p->blocked.end(), m), p->blocked.end());
	ippool_freeip(p->ipp, m);
}

namespace
{

// Take the member of a lease given back in this transaction again, by a named
// request for its address; nullptr when the pool answers otherwise.
ippool_member *take_again(sqlite_pool *p, const held &h)
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(h.addr);
	if (ippool_newip(p->ipp, &m, &req, h.is_static ? 1 : 0) != 0)
		return nullptr;
	if (!in46a_equal(&m->addr, &h.addr)) {
		ippool_freeip(p->ipp, m);
		return nullptr;
	}
	return m;
}

// Undo a lease given back (deleted) in this transaction: its member taken
// again (or, kept unrestored, its address held back again) and its record
// as it was.
void undo_erase(sqlite_pool *p, const std::string &owner, held h)
{
	if (h.member) {
		h.member = take_again(p, h);
		if (!h.member) {
			// Cannot be, as every later change is undone; the lease
			// stays on disk and comes back at the next open.
			logp2(DIP, 7, __FILE__, __LINE__, 0,
			      "Lease store: the lease on %s could not be taken again\n",
			      in46a_ntoa(&h.addr));
			return;
		}
	} else {
		p->kept_by_addr.emplace(addr_key(h.addr), owner);
		h.blocked = block_address(p, h.addr);
	}
	auto it = p->by_owner.emplace(owner, h).first;
	if (h.member)
		h.member->userdata = &*it;
	index_end(p, owner, h);
}

// Undo one change of the transaction that was rolled back.
void undo_one(const undo_entry &u)
{
	sqlite_pool *p = u.pool;
	if (u.counted)
		--(u.counted == 1 ? p->renewed : p->reclaimed);
	if (u.kind == change_kind::erase)
		return undo_erase(p, u.owner, u.before);
	auto it = p->by_owner.find(u.owner);
	if (it == p->by_owner.end())
		return;
	unindex_end(p, u.owner, it->second);
	if (u.kind == change_kind::alloc) {
		if (it->second.member)
			ippool_freeip(p->ipp, it->second.member);
		p->by_owner.erase(it);
		return;
	}
	// Rewritten in place: the member it holds now is the one it held.
	ippool_member *m = it->second.member;
	it->second = u.before;
	it->second.member = m;
	index_end(p, u.owner, it->second);
}

// Put memory back as at the last durable point: the changes of the
// transaction that was rolled back, undone newest first, so that an address
// a release gave back and an allocation took again is free once more when
// the release is undone.
void undo_pending(sqlite_store *s)
{
	for (auto u = s->undo.rbegin(); u != s->undo.rend(); ++u)
		undo_one(*u);
	s->undo.clear();
}

} // namespace

int open_sqlite_store(const std::string &path, const gwcore_lease_options &opts,
                      gwcore_lease_store **out, std::string &err)
{
	auto s = std::unique_ptr<sqlite_store>(new (std::nothrow) sqlite_store);
	if (!s)
		return GWCORE_LEASE_ENOMEM;
	s->opts = opts;
	int rc = open_sqlite(path, opts, s->be, err);
	if (rc == 0 && (rc = s->be->last_seq(s->last)) != 0)
		err = s->be->errmsg();
	if (rc != 0)
		return rc;
	s->durable = s->last;
	s->be->set_source(s.get());
	*out = s.release();
	return 0;
}

int64_t sqlite_store::clock() const
{
	return opts.clock_us ? opts.clock_us(opts.clock_ctx) : gwcore::lease_detail::now_us();
}

// What is pending made durable, then the change log folded into the
// snapshot, so that the next open reads the snapshot alone (a restore reads
// a long log at about twice the cost). The fold is no flush: what it fails
// to write was durable already (its transaction rolls back), so it is only
// logged.
int sqlite_store::close()
{
	if (failed)
		return GWCORE_LEASE_EFAILED;
	if (opts.read_only)
		return 0;
	int rc = commit_pending(this, nullptr, false);
	if (rc == 0 && be->compact_all(false) != 0) {
		be->rollback();
		logp2(DIP, 5, __FILE__, __LINE__, 0,
		      "Lease store: folding the change log at close failed: %s\n",
		      be->errmsg().c_str());
	}
	return rc;
}

int sqlite_store::flush(gwcore_lease_flush_info *info)
{
	if (failed)
		return refuse_failed(this);
	return commit_pending(this, info);
}

// A due flush, then one slice of the ends due (store_lifetime.cpp).
int sqlite_store::tick(gwcore_lease_flush_info *info)
{
	if (failed)
		return refuse_failed(this);
	if (info) {
		info->count = 0;
		info->durable_seq = durable;
	}
	if (pending && opts.interval_ms && mono_ms() - pending_since_ms >= opts.interval_ms) {
		int rc = commit_pending(this, info);
		if (rc != 0)
			return rc;
	}
	return reclaim_slice(this, nullptr, info);
}

} // namespace gwcore::lease_detail
