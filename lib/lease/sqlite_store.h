// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store as its parts share it: the pools and their leases in
// memory, the transaction a change goes into and its undo when it cannot be
// made durable. store.cpp holds the transaction and the undo,
// store_restore.cpp the attach, store_change.cpp the changes and the event
// loop's side, store_listing.cpp the listings. Never installed.
#ifndef GW_LEASE_SQLITE_STORE_H
#define GW_LEASE_SQLITE_STORE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gwcore/lease.h>

#include "backend.h"
#include "lease_ops.h"
#include "owner_index.h"

namespace gwcore::lease_detail
{

// A lease held in memory. member is the pool's member holding it; nullptr for
// a kept unrestored lease, whose address the pool does not hand out: blocked
// is then the member taken to hold that address back (nullptr when the pool
// has no free dynamic member for it), given back with the lease. expires_us
// is its end (0: none); hold: not a lease but the address held back for its
// last owner until expires_us (hold-down), its member still taken.
struct held {
	ippool_member *member = nullptr;
	in46_addr addr{};
	bool is_static = false;
	int64_t taken_us = 0;
	uint64_t seq = 0;
	ippool_member *blocked = nullptr;
	int64_t expires_us = 0;
	bool hold = false;
};

// The ends of a pool's leases and holds, soonest first: (end, owner key).
using end_index = std::set<std::pair<int64_t, std::string>>;

struct sqlite_store;

struct sqlite_pool final : gwcore_lease_pool {
	sqlite_store *sq = nullptr; // the store, as its own type
	stored_pool rec;
	ippool *ipp = nullptr;
	// Every lease of the pool, restored or kept, by owner key. Nodes never
	// move, so a member's userdata points at its node's pair.
	owner_index<held> by_owner;
	// Kept unrestored leases: address key -> owner key.
	std::unordered_map<std::string, std::string> kept_by_addr;
	// The owners of the leases kept at attach, in order: the positions of
	// kept leases in a snapshot (one released since is skipped).
	std::vector<std::string> kept_order;
	// Members taken at attach to hold back the address of a kept lease.
	std::vector<ippool_member *> blocked;
	std::vector<gwcore_lease_unrestored> unrestored;
	// Every lease and hold with an end, by end: what a tick ends next.
	end_index ends;
	// The lifetime and hold-down attached, in seconds (0: none).
	uint32_t lifetime_s = 0;
	uint32_t hold_down_s = 0;
	// Of this handle: leases renewed and expired leases reclaimed.
	uint64_t renewed = 0;
	uint64_t reclaimed = 0;

	~sqlite_pool() override
	{
		ippool_free(ipp);
	}

	int alloc(const void *owner, size_t owner_len, const in46_addr &request, int wantstatic,
	          gwcore_lease *out) override;
	int release(const void *owner, size_t owner_len, gwcore_lease *out) override;
	int find_owner(const void *owner, size_t owner_len, gwcore_lease &out) const override;
	int find_addr(const in46_addr &addr, gwcore_lease &out) const override;
	int renew(const void *owner, size_t owner_len, gwcore_lease *out) override;
	int reclaim(uint64_t *count) override;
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

// What a change did to an owner's record: took a new lease (undone by
// giving it back), deleted the record (undone by taking its address again),
// or rewrote it in place, its member kept (a renewal, a hold begun or ended
// by the owner taking the address again: undone by the record as before).
enum class change_kind { alloc, erase, update };

// A change made in memory and not yet durable, to be undone when its
// transaction cannot be made durable. before is the record as it was (for
// erase and update). counted: the change counted a renewal (1) or a
// reclaimed lease (2), taken back with it.
struct undo_entry {
	sqlite_pool *pool;
	change_kind kind;
	std::string owner;
	held before;
	int counted = 0;
};

// A request submitted in group mode, answered once the flush that covers
// its change (seq) settled.
struct waiting {
	gwcore_lease_completion c;
	uint64_t seq;
};

struct sqlite_store final : gwcore_lease_store, lease_source {
	std::unique_ptr<backend> be;
	gwcore_lease_options opts{};
	// Attached pools by name; owned. By their record's id too.
	std::unordered_map<std::string, std::unique_ptr<sqlite_pool>> pools;
	std::unordered_map<int64_t, sqlite_pool *> by_id;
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
	void get_stats(gwcore_lease_store_stats &out) const override;
	int definition(const char *name, pool_definition &out) override;
	gwcore_lease_pool *attached(const char *name) const override
	{
		auto it = pools.find(name);
		return it == pools.end() ? nullptr : it->second.get();
	}
	int now_us(int64_t &out) override
	{
		out = clock();
		return 0;
	}
	// The wall clock lifetimes are decided by: the options' or the system's.
	int64_t clock() const;
	int compact() override;
	// The snapshot's view of the pools (store_snapshot.cpp).
	bool positions(int64_t pool_id, uint64_t &count) const override;
	uint64_t visit(int64_t pool_id, uint64_t from, uint64_t to,
	               const std::function<void(const lease_ref &)> &fn) const override;
	int submit(const gwcore_lease_request &req, uint64_t ticket) override;
	int timeout_ms() const override;
	int process() override;
	void settle();
};

// The key of an address in the index of kept unrestored leases; the key of
// the /64 holding an IPv6 address (a kept dynamic lease is recorded as its
// /64, length 8).
std::string addr_key(const in46_addr &a);
std::string slash64_key(const in46_addr &a);
// A monotonic clock in milliseconds.
int64_t mono_ms();

// The public record of the lease h that owner holds in p.
void fill_lease(gwcore_lease *out, const sqlite_pool *p, std::string_view owner, const held &h);
// The family (4 or 6) of an address length, 0 for none.
int family_of(const in46_addr &a);
// The request that names exactly the address a lease holds.
in46_addr request_for(const in46_addr &a);

// The results of a change that went wrong below the store (store.cpp).
int store_fail(sqlite_store *s, int rc);
int change_failed(sqlite_store *s, int rc);
int refuse_failed(sqlite_store *s);
// The transaction a change goes into: opened, ended, committed.
int begin_change(sqlite_store *s);
int end_change(sqlite_store *s);
int commit_pending(sqlite_store *s, gwcore_lease_flush_info *info, bool may_wait = true);

// The lifetimes (store_lifetime.cpp). Whether h is a lease past its end, or
// a hold that ran out, at now.
inline bool is_expired(const held &h, int64_t now)
{
	return !h.hold && h.expires_us && h.expires_us <= now;
}
inline bool hold_ended(const held &h, int64_t now)
{
	return h.hold && h.expires_us <= now;
}
// The end of a lease taken or renewed now (0 without a lifetime).
int64_t lease_end(const sqlite_pool *p, int64_t now);
// Keep p->ends in step with a record: drop its entry before the record
// changes or goes, add it after.
void unindex_end(sqlite_pool *p, const std::string &owner, const held &h);
void index_end(sqlite_pool *p, const std::string &owner, const held &h);
// The stored row of a record.
stored_lease row_of(std::string_view owner, const held &h);
// Rewrite owner's record in place as a change (the member kept), h its new
// state (seq given by it); on failure the store's result of it.
int rewrite(sqlite_pool *p, std::pair<const std::string, held> &entry, held h, int counted);
// End the lease or hold of entry (released, reclaimed, hold run out): held
// down when the pool has a hold-down and wants_hold, else deleted with its
// member back in the pool. A change in the open transaction; out (when not
// NULL) the record given back.
int end_record(sqlite_pool *p, owner_index<held>::iterator it, bool wants_hold,
               int counted, gwcore_lease *out);
// End one slice (at most GWCORE_LEASE_RECLAIM_SLICE) of the due ends of only
// (nullptr: every attached pool), soonest first; in synchronous mode
// committed (info as a flush's), in group mode in the batch. *ended (when
// not NULL) the number of leases and holds ended.
int reclaim_slice(sqlite_store *s, sqlite_pool *only, gwcore_lease_flush_info *info,
                  unsigned *ended = nullptr);
// The milliseconds until the next end among the attached pools (0: due now),
// -1 for none.
int64_t next_end_ms(const sqlite_store *s);

// A member taken to hold back the address of a kept unrestored lease, and
// given back with it.
ippool_member *block_address(sqlite_pool *p, const in46_addr &a);
void unblock_address(sqlite_pool *p, ippool_member *m);

} // namespace gwcore::lease_detail

#endif // GW_LEASE_SQLITE_STORE_H
