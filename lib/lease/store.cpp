// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store: pools rebuilt from their configuration, leases indexed by
// owner in memory, every change written through a backend.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <time.h>

#include <gwcore/debug.h>
#include <gwcore/lease.h>

#include "backend.h"
#include "gw_guard.h"

using gwcore::lease_detail::backend;
using gwcore::lease_detail::stored_lease;
using gwcore::lease_detail::stored_pool;

namespace
{

// The level of the unrestored-lease lines: a notice, above the pool's notes.
constexpr unsigned log_level_unrestored = 5;

// How long a call waits for another client's lock by default: an answer
// within 2 s comes before a peer sends its request again (after 3 s). The
// longest wait the options take.
constexpr uint32_t default_busy_timeout_ms = 2000;
constexpr uint32_t max_busy_timeout_ms = 60000;

thread_local std::string open_error;

// A lease held in memory. member is the pool's member holding it; nullptr for
// a kept unrestored lease, whose address the pool does not hand out: blocked
// is then the member taken to hold that address back (nullptr when the pool
// has no free dynamic member for it), given back with the lease.
struct held {
	ippool_member *member = nullptr;
	in46_addr addr{};
	bool is_static = false;
	int64_t taken_us = 0;
	uint64_t seq = 0;
	ippool_member *blocked = nullptr;
};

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

int64_t now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_ms()
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct gwcore_lease_pool {
	gwcore_lease_store *store = nullptr;
	stored_pool rec;
	ippool *pool = nullptr;
	// Every lease of the pool, restored or kept, by owner key. Nodes never
	// move, so a member's userdata points at its node's pair.
	std::unordered_map<std::string, held> by_owner;
	// Kept unrestored leases: address key -> owner key.
	std::unordered_map<std::string, std::string> kept_by_addr;
	// Members taken at attach to hold back the address of a kept lease.
	std::vector<ippool_member *> blocked;
	std::vector<gwcore_lease_unrestored> unrestored;

	~gwcore_lease_pool()
	{
		ippool_free(pool);
	}
};

// A change made in memory and not yet durable, to be undone when its
// transaction cannot be made durable. before is the lease a release gave
// back, as it was.
struct undo_entry {
	gwcore_lease_pool *pool;
	bool was_alloc;
	std::string owner;
	held before;
};

struct gwcore_lease_store {
	std::unique_ptr<backend> be;
	gwcore_lease_options opts{};
	// Attached pools by name; owned.
	std::unordered_map<std::string, std::unique_ptr<gwcore_lease_pool>> pools;
	// Highest sequence number given; highest made durable. durable <= last.
	uint64_t last_seq = 0;
	uint64_t durable_seq = 0;
	// Group commit: a transaction is open exactly when pending is true.
	bool pending = false;
	int64_t pending_since_ms = 0;
	// The changes since the last durable point, in order (those of the open
	// transaction).
	std::vector<undo_entry> undo;
	// Set by a storage failure; cleared only by opening the store again.
	bool failed = false;
	std::string fail_cause;
	std::string err;
};

namespace
{

void fill_lease(gwcore_lease *out, const gwcore_lease_pool *p, std::string_view owner,
                const held &h)
{
	std::memset(out, 0, sizeof(*out));
	std::memcpy(out->pool, p->rec.name.data(), p->rec.name.size());
	out->owner_len = owner.size();
	std::memcpy(out->owner, owner.data(), owner.size());
	out->addr = h.addr;
	out->is_static = h.is_static ? 1 : 0;
	out->taken_us = h.taken_us;
	out->seq = h.seq;
}

// The family (4 or 6) of an address length, 0 for none.
int family_of(const in46_addr &a)
{
	return a.len == 4 ? 4 : (a.len == 8 || a.len == 16) ? 6 : 0;
}

bool valid_owner(const void *owner, size_t len)
{
	return owner && len >= 1 && len <= GWCORE_LEASE_OWNER_MAX;
}

bool valid_pool_name(const char *name)
{
	if (!name)
		return false;
	size_t n = strnlen(name, GWCORE_LEASE_POOL_NAME_MAX + 1);
	if (n < 1 || n > GWCORE_LEASE_POOL_NAME_MAX)
		return false;
	for (size_t i = 0; i < n; ++i)
		if (name[i] < 0x21 || name[i] > 0x7e)
			return false;
	return true;
}

// Put memory back as at the last durable point (below, with the pool's side).
void undo_pending(gwcore_lease_store *s);

// A write that failed leaves the database's state unknown to us (a failed
// sync may have lost pages, or left them on disk after all): the
// transaction is rolled back, its changes are undone in memory, and the
// store fails: every later change is refused until it is opened again.
// last_seq keeps the numbers the lost changes had: durable_seq + 1 up to
// last_seq.
int store_fail(gwcore_lease_store *s, int rc)
{
	(void)rc;
	s->err = s->be->errmsg();
	s->fail_cause = s->err;
	s->failed = true;
	s->be->rollback();
	s->pending = false;
	undo_pending(s);
	logp2(DIP, 7, __FILE__, __LINE__, 0, "Lease store failed: %s\n", s->err.c_str());
	return GWCORE_LEASE_EIO;
}

// Another client of the database held its lock past the busy timeout: the
// change is refused and undone, the store goes on.
int store_busy(gwcore_lease_store *s)
{
	s->err = s->be->errmsg() + " (the database is locked by another client; waited " +
	         std::to_string(s->opts.busy_timeout_ms) + " ms)";
	s->be->rollback();
	s->pending = false;
	undo_pending(s);
	s->last_seq = s->durable_seq;
	return GWCORE_LEASE_EBUSY;
}

// The result of a failed write of a change: busy when the lock could not be
// had and nothing but this change is lost by it, else a storage failure (a
// batch's earlier changes are never dropped under a busy answer).
int change_failed(gwcore_lease_store *s, int rc)
{
	return rc == GWCORE_LEASE_EBUSY && s->undo.empty() ? store_busy(s) : store_fail(s, rc);
}

int refuse_failed(gwcore_lease_store *s)
{
	s->err = "the store failed earlier (" + s->fail_cause + "); close it and open it again";
	return GWCORE_LEASE_EFAILED;
}

// Commit the open transaction: every change given so far becomes durable.
// On failure nothing is reported durable (info: count 0). may_wait: a group
// batch whose commit found the database locked may stay pending for a later
// flush; else that fails the store too.
int commit_pending(gwcore_lease_store *s, gwcore_lease_flush_info *info, bool may_wait = true)
{
	uint64_t covered = s->last_seq - s->durable_seq;
	if (info) {
		info->count = 0;
		info->durable_seq = s->durable_seq;
	}
	if (s->pending) {
		int rc = s->be->set_seq(s->last_seq);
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
	}
	s->undo.clear();
	s->durable_seq = s->last_seq;
	if (info) {
		info->count = covered;
		info->durable_seq = s->durable_seq;
	}
	return 0;
}

// Open the transaction a change goes into (group commit: the batch's).
// Returns the backend's result: the caller gives back what it took first.
int begin_change(gwcore_lease_store *s)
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
int end_change(gwcore_lease_store *s)
{
	if (s->opts.durability == GWCORE_LEASE_SYNC)
		return commit_pending(s, nullptr);
	if (s->opts.interval_ms && mono_ms() - s->pending_since_ms >= s->opts.interval_ms) {
		int rc = commit_pending(s, nullptr);
		return rc == GWCORE_LEASE_EBUSY ? 0 : rc;
	}
	return 0;
}

// "10.0.0.0/8 static=10.1.0.0/24 flags=3 blacklist=10.0.0.7,10.0.0.9"
std::string config_text(const gwcore_lease_pool_config *cfg)
{
	std::string t;
	t += cfg->dyn ? in46p_ntoa(cfg->dyn) : "-";
	t += " static=";
	t += cfg->stat ? in46p_ntoa(cfg->stat) : "-";
	t += " flags=" + std::to_string(cfg->flags);
	t += " blacklist=";
	for (size_t i = 0; i < cfg->blacklist_size; ++i) {
		if (i)
			t += ',';
		t += in46a_ntoa(&cfg->blacklist[i].addr);
	}
	if (!cfg->blacklist_size)
		t += '-';
	return t;
}

// The printable form of an owner key: itself when it is printable text,
// else "0x" and its bytes in hex.
std::string owner_text(std::string_view owner)
{
	bool printable = true;
	for (unsigned char c : owner)
		printable = printable && c >= 0x21 && c <= 0x7e;
	if (printable)
		return std::string(owner);
	static const char hex[] = "0123456789abcdef";
	std::string t = "0x";
	for (unsigned char c : owner)
		t += hex[c >> 4], t += hex[c & 15];
	return t;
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

// Take the recorded lease l again in pool p. Returns 0, or the cause of the
// failure (the pool's refusal, or -1 when it answered with another address).
int retake(gwcore_lease_pool *p, const stored_lease &l, ippool_member **m)
{
	in46_addr req = request_for(l.addr);
	int rc = ippool_newip(p->pool, m, &req, l.is_static ? 1 : 0);
	if (rc != 0)
		return rc;
	if (!in46a_equal(&(*m)->addr, &l.addr) || ((*m)->inuse == 2) != l.is_static) {
		ippool_freeip(p->pool, *m);
		return -1;
	}
	return 0;
}

// Whether member m of the pool is a at once, or the /64 holding the IPv6 address a.
bool member_holds(const ippool_member *m, const in46_addr &a)
{
	if (in46a_equal(&m->addr, &a))
		return true;
	return m->addr.len == 8 && a.len == 16 && std::memcmp(&m->addr.v6, &a.v6, 8) == 0;
}

// Hold back the address of a kept unrestored lease when the new pool has a
// free dynamic member of exactly that address (or the /64 holding it), so
// that nobody else gets it. Returns the member taken, or nullptr.
ippool_member *block_address(gwcore_lease_pool *p, const in46_addr &a)
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(a);
	if (ippool_getip(p->pool, &m, &req) != 0 || !m || m->inuse || !member_holds(m, a))
		return nullptr;
	ippool_member *found = m;
	if (ippool_newip(p->pool, &m, &req, 0) != 0)
		return nullptr;
	if (m != found) {
		ippool_freeip(p->pool, m);
		return nullptr;
	}
	m->userdata = nullptr;
	p->blocked.push_back(m);
	return m;
}

// Give back the member held for a kept lease's address.
void unblock_address(gwcore_lease_pool *p, ippool_member *m)
{
	if (!m)
		return;
	p->blocked.erase(std::remove(p->blocked.begin(), p->blocked.end(), m), p->blocked.end());
	ippool_freeip(p->pool, m);
}

// Take the member of a lease given back in this transaction again, by a named
// request for its address; nullptr when the pool answers otherwise.
ippool_member *take_again(gwcore_lease_pool *p, const held &h)
{
	ippool_member *m = nullptr;
	in46_addr req = request_for(h.addr);
	if (ippool_newip(p->pool, &m, &req, h.is_static ? 1 : 0) != 0)
		return nullptr;
	if (!in46a_equal(&m->addr, &h.addr)) {
		ippool_freeip(p->pool, m);
		return nullptr;
	}
	return m;
}

// Put memory back as at the last durable point: the changes of the
// transaction that was rolled back, undone newest first, so that an address
// a release gave back and an allocation took again is free once more when
// the release is undone.
void undo_pending(gwcore_lease_store *s)
{
	for (auto u = s->undo.rbegin(); u != s->undo.rend(); ++u) {
		gwcore_lease_pool *p = u->pool;
		if (u->was_alloc) {
			auto it = p->by_owner.find(u->owner);
			if (it == p->by_owner.end())
				continue;
			if (it->second.member)
				ippool_freeip(p->pool, it->second.member);
			p->by_owner.erase(it);
			continue;
		}
		held h = u->before;
		if (h.member) {
			h.member = take_again(p, h);
			if (!h.member) {
				// Cannot be, as every later change is undone; the
				// lease stays on disk and comes back at the next open.
				logp2(DIP, 7, __FILE__, __LINE__, 0,
				      "Lease store: the lease on %s could not be taken again\n",
				      in46a_ntoa(&h.addr));
				continue;
			}
		} else {
			p->kept_by_addr.emplace(addr_key(h.addr), u->owner);
			h.blocked = block_address(p, h.addr);
		}
		auto it = p->by_owner.emplace(u->owner, h).first;
		if (h.member)
			h.member->userdata = &*it;
	}
	s->undo.clear();
}

void log_unrestored(const std::string &owner, const in46_addr &a, int cause)
{
	const char *why = cause == -1 ? "the pool gave another address or refused it"
	                              : gwcore_lease_strerror(cause);
	logp2(DIP, log_level_unrestored, __FILE__, __LINE__, 0,
	      "Lease of %s on %s not restored: %s\n", owner_text(owner).c_str(), in46a_ntoa(&a),
	      why);
}

// Restore every recorded lease of p; the unrestored ones are kept or
// collected in drop for deleting. Rows that no store writes (an owner twice,
// an address held by two owners, an address of the other family) are damage,
// refused with damage naming them: one of two owners of an address must not
// pass as a lease the configuration could not hold.
int restore_leases(gwcore_lease_pool *p, int keep, std::vector<std::string> &drop,
                   std::string &damage)
{
	// Address key -> owner of every lease read so far, restored or not.
	std::unordered_map<std::string, std::string> owner_of;
	return p->store->be->load_leases(p->rec.id, [&](const stored_lease &l) -> int {
		if (family_of(l.addr) != p->rec.family) {
			damage = "lease store damaged: the lease of " + owner_text(l.owner) +
			         " on " + in46a_ntoa(&l.addr) + " is not of the pool's family";
			return GWCORE_LEASE_EFORMAT;
		}
		if (p->by_owner.count(l.owner)) {
			damage = "lease store damaged: " + owner_text(l.owner) +
			         " holds two leases of pool " + p->rec.name;
			return GWCORE_LEASE_EFORMAT;
		}
		auto [seen, first] = owner_of.try_emplace(addr_key(l.addr), l.owner);
		if (!first) {
			damage = std::string("lease store damaged: ") + in46a_ntoa(&l.addr) +
			         " recorded for two owners, " + owner_text(seen->second) + " and " +
			         owner_text(l.owner);
			return GWCORE_LEASE_EFORMAT;
		}
		ippool_member *m = nullptr;
		int cause = retake(p, l, &m);
		if (cause == 0) {
			auto it = p->by_owner
			                  .try_emplace(l.owner, held{m, l.addr, l.is_static,
			                                             l.taken_us, l.seq})
			                  .first;
			m->userdata = &*it;
			return 0;
		}
		log_unrestored(l.owner, l.addr, cause);
		gwcore_lease_unrestored u{};
		fill_lease(&u.lease, p, l.owner,
		           held{nullptr, l.addr, l.is_static, l.taken_us, l.seq});
		u.cause = cause;
		u.kept = keep ? 1 : 0;
		p->unrestored.push_back(u);
		if (!keep) {
			drop.push_back(l.owner);
			return 0;
		}
		auto [it, fresh] = p->by_owner.try_emplace(
		        l.owner, held{nullptr, l.addr, l.is_static, l.taken_us, l.seq});
		if (!fresh)
			return GWCORE_LEASE_EFORMAT;
		p->kept_by_addr.emplace(addr_key(l.addr), l.owner);
		it->second.blocked = block_address(p, l.addr);
		return 0;
	});
}

// Delete the dropped leases and record the pool's configuration, durably.
int record_attach(gwcore_lease_pool *p, const std::vector<std::string> &drop)
{
	gwcore_lease_store *s = p->store;
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->put_pool(p->rec);
	for (size_t i = 0; rc == 0 && i < drop.size(); ++i)
		if ((rc = s->be->erase(p->rec.id, drop[i])) == 0)
			++s->last_seq;
	if (rc != 0)
		return change_failed(s, rc);
	return commit_pending(s, nullptr, false);
}

int check_config(const gwcore_lease_pool_config *cfg, int &family)
{
	if (!cfg || cfg->size < offsetof(gwcore_lease_pool_config, keep_unrestorable) + sizeof(int))
		return GWCORE_LEASE_EINVAL;
	if (!valid_pool_name(cfg->name) || (!cfg->dyn && !cfg->stat))
		return GWCORE_LEASE_EINVAL;
	int fd = cfg->dyn ? family_of(cfg->dyn->addr) : 0;
	int fs = cfg->stat ? family_of(cfg->stat->addr) : 0;
	if ((cfg->dyn && !fd) || (cfg->stat && !fs) || (fd && fs && fd != fs))
		return GWCORE_LEASE_EINVAL;
	if (cfg->blacklist_size && !cfg->blacklist)
		return GWCORE_LEASE_EINVAL;
	family = fd ? fd : fs;
	return 0;
}

} // namespace

extern "C" {

void gwcore_lease_options_init(struct gwcore_lease_options *opts)
{
	if (!opts)
		return;
	std::memset(opts, 0, sizeof(*opts));
	opts->size = sizeof(*opts);
	opts->durability = GWCORE_LEASE_SYNC;
	opts->interval_ms = 0;
	opts->create = 0;
	opts->read_only = 0;
	opts->busy_timeout_ms = default_busy_timeout_ms;
}

// The options with the caller's fields over the defaults.
static int complete_options(const gwcore_lease_options *in, gwcore_lease_options &out)
{
	gwcore_lease_options_init(&out);
	if (!in)
		return 0;
	if (in->size < offsetof(gwcore_lease_options, interval_ms) + sizeof(uint32_t))
		return GWCORE_LEASE_EINVAL;
	std::memcpy(&out, in, std::min(in->size, sizeof(out)));
	out.size = sizeof(out);
	if (in->size < offsetof(gwcore_lease_options, create) + sizeof(int))
		out.create = 0;
	if (in->size < offsetof(gwcore_lease_options, read_only) + sizeof(int))
		out.read_only = 0;
	if (in->size < offsetof(gwcore_lease_options, busy_timeout_ms) + sizeof(uint32_t))
		out.busy_timeout_ms = default_busy_timeout_ms;
	if (out.durability != GWCORE_LEASE_SYNC && out.durability != GWCORE_LEASE_GROUP)
		return GWCORE_LEASE_EINVAL;
	if (out.busy_timeout_ms > max_busy_timeout_ms)
		return GWCORE_LEASE_EINVAL;
	return 0;
}

// Pick the backend by the URI's scheme.
static int open_backend(const char *uri, const gwcore_lease_options &opts,
                        std::unique_ptr<backend> &be, std::string &err)
{
	std::string_view u(uri);
	if (u.rfind("sqlite:", 0) == 0) {
		std::string path(u.substr(7));
		if (path.empty()) {
			err = "sqlite: URI without a path";
			return GWCORE_LEASE_EURI;
		}
		return gwcore::lease_detail::open_sqlite(path, opts, be, err);
	}
	if (u.rfind("postgresql://", 0) == 0 || u.rfind("postgres://", 0) == 0) {
		err = "a postgresql:// store is shared by several nodes: open it with "
		      "gwcore_pgstore_open() (gwcore/lease_pg.h)";
		return GWCORE_LEASE_ENOTSUP;
	}
	err = "unknown store URI scheme (sqlite:PATH or postgresql://...): " + std::string(u);
	return GWCORE_LEASE_EURI;
}

int gwcore_lease_open(struct gwcore_lease_store **store, const char *uri,
                      const struct gwcore_lease_options *opts)
{
	if (store)
		*store = nullptr;
	open_error.clear();
	gwcore_lease_options o;
	if (!store || !uri || complete_options(opts, o) != 0) {
		open_error = "bad argument";
		return GWCORE_LEASE_EINVAL;
	}
	auto s = std::unique_ptr<gwcore_lease_store>(new (std::nothrow) gwcore_lease_store);
	if (!s)
		return GWCORE_LEASE_ENOMEM;
	s->opts = o;
	int rc = open_backend(uri, o, s->be, open_error);
	if (rc == 0 && (rc = s->be->last_seq(s->last_seq)) != 0)
		open_error = s->be->errmsg();
	if (rc != 0)
		return rc;
	s->durable_seq = s->last_seq;
	*store = s.release();
	GWCORE_GUARD_MADE(*store, "lease store");
	return 0;
}

int gwcore_lease_close(struct gwcore_lease_store *store)
{
	GWCORE_GUARD_CLOSE(store, "lease store");
	if (!store)
		return 0;
	int rc = 0;
	if (store->failed)
		rc = GWCORE_LEASE_EFAILED;
	else if (!store->opts.read_only)
		rc = commit_pending(store, nullptr, false);
	delete store;
	return rc;
}

int gwcore_lease_attach(struct gwcore_lease_store *store,
                        const struct gwcore_lease_pool_config *cfg, struct gwcore_lease_pool **pool)
{
	GWCORE_GUARD(store, "lease store");
	if (pool)
		*pool = nullptr;
	int family = 0;
	if (!store || !pool)
		return GWCORE_LEASE_EINVAL;
	int rc = check_config(cfg, family);
	if (rc != 0 || store->opts.read_only) {
		store->err = "bad pool configuration or a read-only store";
		return GWCORE_LEASE_EINVAL;
	}
	if (store->failed)
		return refuse_failed(store);
	if (store->pools.count(cfg->name)) {
		store->err = std::string("pool ") + cfg->name + " is attached already";
		return GWCORE_LEASE_EBUSY;
	}
	auto p = std::unique_ptr<gwcore_lease_pool>(new (std::nothrow) gwcore_lease_pool);
	if (!p)
		return GWCORE_LEASE_ENOMEM;
	p->store = store;
	bool found = false;
	if ((rc = store->be->find_pool(cfg->name, p->rec, found)) != 0) {
		// A read waits for a lock as a write does; it changed nothing.
		if (rc != GWCORE_LEASE_EBUSY)
			return store_fail(store, rc);
		store->err = store->be->errmsg() + " (the database is locked by another client)";
		return rc;
	}
	if (found && p->rec.family != family) {
		store->err = std::string("pool ") + cfg->name + " is an IPv" +
		             std::to_string(p->rec.family) + " pool, the configuration IPv" +
		             std::to_string(family);
		return GWCORE_LEASE_EFAMILY;
	}
	if (!found) {
		p->rec.name = cfg->name;
		p->rec.family = family;
	}
	std::string config = config_text(cfg);
	if (ippool_new(&p->pool, cfg->dyn, cfg->stat, cfg->flags, cfg->blacklist,
	               cfg->blacklist_size) != 0) {
		store->err = "the pool configuration was refused: " + config;
		return GWCORE_LEASE_EPOOL;
	}
	p->rec.config = config;
	std::vector<std::string> drop;
	std::string damage;
	if (found && (rc = restore_leases(p.get(), cfg->keep_unrestorable, drop, damage)) != 0) {
		store->err = damage.empty() ? store->be->errmsg() : damage;
		return rc;
	}
	if ((rc = record_attach(p.get(), drop)) != 0)
		return rc;
	*pool = p.get();
	GWCORE_GUARD_MADE_CHILD(*pool, "lease pool", store);
	store->pools.emplace(cfg->name, std::move(p));
	return 0;
}

// Whether addr is the address of a kept lease, or lies in a kept /64.
static bool held_by_kept(const gwcore_lease_pool *p, const in46_addr &addr)
{
	if (p->kept_by_addr.empty())
		return false;
	if (p->kept_by_addr.count(addr_key(addr)))
		return true;
	return addr.len == 16 && p->kept_by_addr.count(slash64_key(addr));
}

// Write a new lease for owner; on failure give the member back.
static int record_alloc(gwcore_lease_pool *p, std::string_view owner, ippool_member *m,
                        gwcore_lease *out)
{
	gwcore_lease_store *s = p->store;
	held h{m, m->addr, m->inuse == 2, now_us(), s->last_seq + 1};
	stored_lease l{std::string(owner), h.addr, h.is_static, h.taken_us, h.seq};
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->insert(p->rec.id, l);
	if (rc != 0) {
		// The member first: undoing the batch may take its address again.
		ippool_freeip(p->pool, m);
		return change_failed(s, rc);
	}
	++s->last_seq;
	auto it = p->by_owner.emplace(l.owner, h).first;
	m->userdata = &*it;
	s->undo.push_back(undo_entry{p, true, std::move(l.owner), held{}});
	if ((rc = end_change(s)) != 0)
		return rc;
	if (out)
		fill_lease(out, p, owner, h);
	return 0;
}

int gwcore_lease_alloc(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                       const struct in46_addr *request, int wantstatic, struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !request || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_store *s = pool->store;
	// A request of the other family goes to the pool, which refuses it as
	// it refuses it without a store (its members are all of one family).
	if (request->len != 4 && request->len != 16) {
		s->err = "a request must be an IPv4 or IPv6 address";
		return GWCORE_LEASE_EINVAL;
	}
	std::string_view key(static_cast<const char *>(owner), owner_len);
	auto it = pool->by_owner.find(std::string(key));
	if (it != pool->by_owner.end()) {
		if (out)
			fill_lease(out, pool, key, it->second);
		return 0;
	}
	if (s->failed)
		return refuse_failed(s);
	if (wantstatic && held_by_kept(pool, *request)) {
		s->err = std::string("address held by a kept lease: ") + in46a_ntoa(request);
		return GWCORE_LEASE_EHELD;
	}
	// The transaction first: a change that cannot wait for another client's
	// lock is refused before the pool is touched.
	bool opened = !s->pending;
	int rc = begin_change(s);
	if (rc != 0)
		return change_failed(s, rc);
	ippool_member *m = nullptr;
	if ((rc = ippool_newip(pool->pool, &m, request, wantstatic)) != 0) {
		if (opened) {
			s->be->rollback();
			s->pending = false;
		}
		return rc;
	}
	return record_alloc(pool, key, m, out);
}

int gwcore_lease_release(struct gwcore_lease_pool *pool, const void *owner, size_t owner_len,
                         struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_store *s = pool->store;
	std::string key(static_cast<const char *>(owner), owner_len);
	auto it = pool->by_owner.find(key);
	if (it == pool->by_owner.end())
		return GWCORE_LEASE_ENOENT;
	if (s->failed)
		return refuse_failed(s);
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->erase(pool->rec.id, key);
	if (rc != 0)
		return change_failed(s, rc);
	held before = it->second;
	held h = before;
	h.seq = ++s->last_seq;
	if (h.member) {
		ippool_freeip(pool->pool, h.member);
	} else {
		pool->kept_by_addr.erase(addr_key(h.addr));
		unblock_address(pool, h.blocked);
	}
	pool->by_owner.erase(it);
	s->undo.push_back(undo_entry{pool, false, key, before});
	if ((rc = end_change(s)) != 0)
		return rc;
	if (out)
		fill_lease(out, pool, key, h);
	return 0;
}

int gwcore_lease_find_owner(const struct gwcore_lease_pool *pool, const void *owner,
                            size_t owner_len, struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !out || !valid_owner(owner, owner_len))
		return GWCORE_LEASE_EINVAL;
	auto it = pool->by_owner.find(std::string(static_cast<const char *>(owner), owner_len));
	if (it == pool->by_owner.end())
		return GWCORE_LEASE_ENOENT;
	fill_lease(out, pool, it->first, it->second);
	return 0;
}

int gwcore_lease_find_addr(const struct gwcore_lease_pool *pool, const struct in46_addr *addr,
                           struct gwcore_lease *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !addr || !out || addr->len > 16)
		return GWCORE_LEASE_EINVAL;
	ippool_member *m = nullptr;
	in46_addr req = request_for(*addr);
	if (family_of(*addr) == pool->rec.family && ippool_getip(pool->pool, &m, &req) == 0 && m &&
	    m->inuse && m->userdata) {
		auto *entry = static_cast<const std::pair<const std::string, held> *>(m->userdata);
		fill_lease(out, pool, entry->first, entry->second);
		return 0;
	}
	auto k = pool->kept_by_addr.find(addr_key(*addr));
	if (k == pool->kept_by_addr.end() && addr->len == 16)
		k = pool->kept_by_addr.find(slash64_key(*addr));
	if (k == pool->kept_by_addr.end())
		return GWCORE_LEASE_ENOENT;
	fill_lease(out, pool, k->second, pool->by_owner.at(k->second));
	return 0;
}

int gwcore_lease_flush(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	if (store->failed)
		return refuse_failed(store);
	return commit_pending(store, info);
}

int gwcore_lease_tick(struct gwcore_lease_store *store, struct gwcore_lease_flush_info *info)
{
	GWCORE_GUARD(store, "lease store");
	if (!store)
		return GWCORE_LEASE_EINVAL;
	if (store->failed)
		return refuse_failed(store);
	if (store->pending && store->opts.interval_ms &&
	    mono_ms() - store->pending_since_ms >= store->opts.interval_ms)
		return commit_pending(store, info);
	if (info) {
		info->count = 0;
		info->durable_seq = store->durable_seq;
	}
	return 0;
}

uint64_t gwcore_lease_durable_seq(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->durable_seq : 0;
}

uint64_t gwcore_lease_last_seq(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->last_seq : 0;
}

const struct ippool *gwcore_lease_ippool(const struct gwcore_lease_pool *pool)
{
	GWCORE_GUARD(pool, "lease pool");
	return pool ? pool->pool : nullptr;
}

size_t gwcore_lease_unrestored_count(const struct gwcore_lease_pool *pool)
{
	GWCORE_GUARD(pool, "lease pool");
	return pool ? pool->unrestored.size() : 0;
}

int gwcore_lease_unrestored_at(const struct gwcore_lease_pool *pool, size_t index,
                               struct gwcore_lease_unrestored *out)
{
	GWCORE_GUARD(pool, "lease pool");
	if (!pool || !out || index >= pool->unrestored.size())
		return GWCORE_LEASE_EINVAL;
	*out = pool->unrestored[index];
	return 0;
}

int gwcore_lease_foreach(struct gwcore_lease_store *store, const char *pool_name,
                         gwcore_lease_visit_fn fn, void *ctx)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !fn)
		return GWCORE_LEASE_EINVAL;
	gwcore_lease_pool view; // only its name is used by fill_lease
	int rc = store->be->each_pool([&](const stored_pool &p) -> int {
		if (pool_name && p.name != pool_name)
			return 0;
		view.rec = p;
		return store->be->each_lease(p.id, [&](const stored_lease &l) -> int {
			gwcore_lease lease;
			fill_lease(&lease, &view, l.owner,
			           held{nullptr, l.addr, l.is_static, l.taken_us, l.seq});
			return fn(&lease, ctx);
		});
	});
	if (rc <= -1001 && rc >= -1013)
		store->err = store->be->errmsg();
	return rc;
}

int gwcore_lease_foreach_pool(struct gwcore_lease_store *store, gwcore_lease_pool_fn fn, void *ctx)
{
	GWCORE_GUARD(store, "lease store");
	if (!store || !fn)
		return GWCORE_LEASE_EINVAL;
	int rc = store->be->each_pool([&](const stored_pool &p) -> int {
		gwcore_lease_pool_stats st;
		std::memset(&st, 0, sizeof(st));
		st.size = sizeof(st);
		std::memcpy(st.pool, p.name.data(), std::min(p.name.size(), sizeof(st.pool) - 1));
		st.family = p.family;
		std::memcpy(st.config, p.config.data(),
		            std::min(p.config.size(), sizeof(st.config) - 1));
		int r = store->be->each_lease(p.id, [&](const stored_lease &l) -> int {
			++(l.is_static ? st.static_leases : st.dynamic_leases);
			if (!st.oldest_us || l.taken_us < st.oldest_us)
				st.oldest_us = l.taken_us;
			if (l.taken_us > st.newest_us)
				st.newest_us = l.taken_us;
			return 0;
		});
		return r != 0 ? r : fn(&st, ctx);
	});
	if (rc <= -1001 && rc >= -1013)
		store->err = store->be->errmsg();
	return rc;
}

const char *gwcore_lease_strerror(int result)
{
	switch (result) {
	case 0:
		return "Success";
	case -1:
		return "Refused";
	case -200:
		return "Service not supported";
	case -204:
		return "System failure";
	case -211:
		return "All dynamic addresses are occupied";
	case -220:
		return "Unknown PDP address or PDP type";
	case GWCORE_LEASE_EINVAL:
		return "Invalid argument";
	case GWCORE_LEASE_EURI:
		return "Unknown store URI scheme";
	case GWCORE_LEASE_ENOTSUP:
		return "Store scheme not served by this interface";
	case GWCORE_LEASE_EOPEN:
		return "Store cannot be opened";
	case GWCORE_LEASE_EFORMAT:
		return "Not a lease store, or damaged";
	case GWCORE_LEASE_EIO:
		return "Storage failure";
	case GWCORE_LEASE_EFAILED:
		return "Store failed earlier";
	case GWCORE_LEASE_EFAMILY:
		return "Pool of the other address family";
	case GWCORE_LEASE_EPOOL:
		return "Pool configuration refused";
	case GWCORE_LEASE_ENOENT:
		return "No such lease";
	case GWCORE_LEASE_EBUSY:
		return "Store or pool in use";
	case GWCORE_LEASE_ENOMEM:
		return "Out of memory";
	case GWCORE_LEASE_EHELD:
		return "Address held by an unrestored lease";
	default:
		return "Unknown result";
	}
}

const char *gwcore_lease_errmsg(const struct gwcore_lease_store *store)
{
	GWCORE_GUARD(store, "lease store");
	return store ? store->err.c_str() : open_error.c_str();
}

} // extern "C"
