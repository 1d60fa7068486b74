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
#include <deque>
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
#include "store_impl.h"

using gwcore::lease_detail::backend;
using gwcore::lease_detail::stored_lease;
using gwcore::lease_detail::stored_pool;

namespace
{

// The level of the unrestored-lease lines: a notice, above the pool's notes.
constexpr unsigned log_level_unrestored = 5;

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

struct sqlite_store;

struct sqlite_pool final : gwcore_lease_pool {
	sqlite_store *sq = nullptr; // the store, as its own type
	stored_pool rec;
	ippool *ipp = nullptr;
	// Every lease of the pool, restored or kept, by owner key. Nodes never
	// move, so a member's userdata points at its node's pair.
	std::unordered_map<std::string, held> by_owner;
	// Kept unrestored leases: address key -> owner key.
	std::unordered_map<std::string, std::string> kept_by_addr;
	// Members taken at attach to hold back the address of a kept lease.
	std::vector<ippool_member *> blocked;
	std::vector<gwcore_lease_unrestored> unrestored;

	~sqlite_pool() override
	{
		ippool_free(ipp);
	}

	int alloc(const void *owner, size_t owner_len, const in46_addr &request, int wantstatic,
	          gwcore_lease *out) override;
	int release(const void *owner, size_t owner_len, gwcore_lease *out) override;
	int find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const override;
	int find_addr(const in46_addr &addr, gwcore_lease &out) const override;
	const ippool *pool() const override
	{
		return ipp;
	}
	size_t unrestored_count() const override
	{
		return unrestored.size();
	}
	int unrestored_at(size_t index, gwcore_lease_unrestored &out) const override
	{
		if (index >= unrestored.size())
			return GWCORE_LEASE_EINVAL;
		out = unrestored[index];
		return 0;
	}
};

// A change made in memory and not yet durable, to be undone when its
// transaction cannot be made durable. before is the lease a release gave
// back, as it was.
struct undo_entry {
	sqlite_pool *pool;
	bool was_alloc;
	std::string owner;
	held before;
};

// A request submitted in group mode, answered once the flush that covers
// its change (seq) settled.
struct waiting {
	gwcore_lease_completion c;
	uint64_t seq;
};

struct sqlite_store final : gwcore_lease_store {
	std::unique_ptr<backend> be;
	gwcore_lease_options opts{};
	// Attached pools by name; owned.
	std::unordered_map<std::string, std::unique_ptr<sqlite_pool>> pools;
	// Highest sequence number given; highest made durable. durable <= last.
	uint64_t last = 0;
	uint64_t durable = 0;
	// Group commit: a transaction is open exactly when pending is true.
	bool pending = false;
	int64_t pending_since_ms = 0;
	// The changes since the last durable point, in order (those of the open
	// transaction).
	std::vector<undo_entry> undo;
	// Submitted requests whose change is not durable yet, in order of seq.
	std::deque<waiting> unsettled;
	// Changes and transactions made durable, for the statistics.
	uint64_t changes = 0;
	uint64_t batches = 0;
	// Set by a storage failure; cleared only by opening the store again.
	bool failed = false;
	std::string fail_cause;

	int close() override;
	int attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool) override;
	int flush(gwcore_lease_flush_info *info) override;
	int tick(gwcore_lease_flush_info *info) override;
	uint64_t durable_seq() const override
	{
		return durable;
	}
	uint64_t last_seq() const override
	{
		return last;
	}
	int foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx) override;
	int foreach_pool(gwcore_lease_pool_fn fn, void *ctx) override;
	void get_stats(gwcore_lease_store_stats &out) const override
	{
		out.changes = changes;
		out.batches = batches;
	}
	int submit(const gwcore_lease_request &req, uint64_t ticket) override;
	int timeout_ms() const override;
	int process() override;
	void settle();
};

namespace
{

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
}

// The family (4 or 6) of an address length, 0 for none.
int family_of(const in46_addr &a)
{
	return a.len == 4 ? 4 : (a.len == 8 || a.len == 16) ? 6 : 0;
}

// Put memory back as at the last durable point (below, with the pool's side).
void undo_pending(sqlite_store *s);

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
int commit_pending(sqlite_store *s, gwcore_lease_flush_info *info, bool may_wait = true)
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
int retake(sqlite_pool *p, const stored_lease &l, ippool_member **m)
{
	in46_addr req = request_for(l.addr);
	int rc = ippool_newip(p->ipp, m, &req, l.is_static ? 1 : 0);
	if (rc != 0)
		return rc;
	if (!in46a_equal(&(*m)->addr, &l.addr) || ((*m)->inuse == 2) != l.is_static) {
		ippool_freeip(p->ipp, *m);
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

// Put memory back as at the last durable point: the changes of the
// transaction that was rolled back, undone newest first, so that an address
// a release gave back and an allocation took again is free once more when
// the release is undone.
void undo_pending(sqlite_store *s)
{
	for (auto u = s->undo.rbegin(); u != s->undo.rend(); ++u) {
		sqlite_pool *p = u->pool;
		if (u->was_alloc) {
			auto it = p->by_owner.find(u->owner);
			if (it == p->by_owner.end())
				continue;
			if (it->second.member)
				ippool_freeip(p->ipp, it->second.member);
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
int restore_leases(sqlite_pool *p, int keep, std::vector<std::string> &drop, std::string &damage)
{
	// Address key -> owner of every lease read so far, restored or not.
	std::unordered_map<std::string, std::string> owner_of;
	return p->sq->be->load_leases(p->rec.id, [&](const stored_lease &l) -> int {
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
int record_attach(sqlite_pool *p, const std::vector<std::string> &drop)
{
	sqlite_store *s = p->sq;
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->put_pool(p->rec);
	for (size_t i = 0; rc == 0 && i < drop.size(); ++i)
		if ((rc = s->be->erase(p->rec.id, drop[i])) == 0)
			++s->last;
	if (rc != 0)
		return change_failed(s, rc);
	return commit_pending(s, nullptr, false);
}

int check_config(const gwcore_lease_pool_config *cfg, int &family)
{
	if (!cfg || cfg->size < offsetof(gwcore_lease_pool_config, keep_unrestorable) + sizeof(int))
		return GWCORE_LEASE_EINVAL;
	if (!gwcore::lease_detail::valid_name(cfg->name, GWCORE_LEASE_POOL_NAME_MAX) ||
	    (!cfg->dyn && !cfg->stat))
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

namespace gwcore::lease_detail
{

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
	*out = s.release();
	return 0;
}

} // namespace gwcore::lease_detail

int sqlite_store::close()
{
	if (failed)
		return GWCORE_LEASE_EFAILED;
	if (opts.read_only)
		return 0;
	return commit_pending(this, nullptr, false);
}

int sqlite_store::attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool)
{
	int family = 0;
	int rc = check_config(&cfg, family);
	if (rc != 0 || opts.read_only) {
		err = "bad pool configuration or a read-only store";
		return GWCORE_LEASE_EINVAL;
	}
	if (cfg.block_len) {
		err = "block_len is an option of postgresql:// stores";
		return GWCORE_LEASE_EINVAL;
	}
	if (failed)
		return refuse_failed(this);
	if (pools.count(cfg.name)) {
		err = std::string("pool ") + cfg.name + " is attached already";
		return GWCORE_LEASE_EBUSY;
	}
	auto p = std::unique_ptr<sqlite_pool>(new (std::nothrow) sqlite_pool);
	if (!p)
		return GWCORE_LEASE_ENOMEM;
	p->store = this;
	p->sq = this;
	bool found = false;
	if ((rc = be->find_pool(cfg.name, p->rec, found)) != 0) {
		// A read waits for a lock as a write does; it changed nothing.
		if (rc != GWCORE_LEASE_EBUSY)
			return store_fail(this, rc);
		err = be->errmsg() + " (the database is locked by another client)";
		return rc;
	}
	if (found && p->rec.family != family) {
		err = std::string("pool ") + cfg.name + " is an IPv" +
		      std::to_string(p->rec.family) + " pool, the configuration IPv" +
		      std::to_string(family);
		return GWCORE_LEASE_EFAMILY;
	}
	if (!found) {
		p->rec.name = cfg.name;
		p->rec.family = family;
	}
	std::string config = config_text(&cfg);
	if (ippool_new(&p->ipp, cfg.dyn, cfg.stat, cfg.flags, cfg.blacklist, cfg.blacklist_size) !=
	    0) {
		err = "the pool configuration was refused: " + config;
		return GWCORE_LEASE_EPOOL;
	}
	p->rec.config = config;
	std::vector<std::string> drop;
	std::string damage;
	if (found && (rc = restore_leases(p.get(), cfg.keep_unrestorable, drop, damage)) != 0) {
		err = damage.empty() ? be->errmsg() : damage;
		return rc;
	}
	if ((rc = record_attach(p.get(), drop)) != 0)
		return rc;
	*pool = p.get();
	pools.emplace(cfg.name, std::move(p));
	return 0;
}

// Whether addr is the address of a kept lease, or lies in a kept /64.
static bool held_by_kept(const sqlite_pool *p, const in46_addr &addr)
{
	if (p->kept_by_addr.empty())
		return false;
	if (p->kept_by_addr.count(addr_key(addr)))
		return true;
	return addr.len == 16 && p->kept_by_addr.count(slash64_key(addr));
}

// Write a new lease for owner; on failure give the member back.
static int record_alloc(sqlite_pool *p, std::string_view owner, ippool_member *m, gwcore_lease *out)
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

int sqlite_store::flush(gwcore_lease_flush_info *info)
{
	if (failed)
		return refuse_failed(this);
	return commit_pending(this, info);
}

int sqlite_store::tick(gwcore_lease_flush_info *info)
{
	if (failed)
		return refuse_failed(this);
	if (pending && opts.interval_ms && mono_ms() - pending_since_ms >= opts.interval_ms)
		return commit_pending(this, info);
	if (info) {
		info->count = 0;
		info->durable_seq = durable;
	}
	return 0;
}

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

// One pool's counts, as the listing of pools gives them.
static int pool_stats(backend &be, const stored_pool &p, gwcore_lease_pool_stats &st)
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

// The event loop's side. A change to a local file is carried out at once
// (no network to wait for); its completion waits for its durability.
int sqlite_store::submit(const gwcore_lease_request &req, uint64_t ticket)
{
	auto *p = static_cast<sqlite_pool *>(req.pool);
	gwcore_lease_completion c{};
	c.ticket = ticket;
	c.user = req.user;
	if (req.kind == GWCORE_LEASE_REQ_ALLOC)
		c.result = p->alloc(req.owner, req.owner_len, req.addr, req.wantstatic, &c.lease);
	else
		c.result = p->release(req.owner, req.owner_len, &c.lease);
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
