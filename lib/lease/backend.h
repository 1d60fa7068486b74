// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The storage side of the lease store: what a database must do for it. The
// store (store.cpp) keeps the pools, the owner and address indexes and the
// sequence numbers in memory and calls a backend only to read at attach and
// to write changes; a backend knows nothing of ippool. One backend per
// database kind: SQLite (sqlite_backend.cpp); a PostgreSQL backend fits the
// same interface. Never installed.
#ifndef GW_LEASE_BACKEND_H
#define GW_LEASE_BACKEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gwcore/lease.h>

namespace gwcore::lease_detail
{

// A pool as recorded: id is the backend's key (at least 1), family 4 or 6,
// config the configuration text last attached (as the listings show it).
// The definition last attached: definition the prefixes, static range, flags
// and blacklist as text ("" when the store records none yet: a file of an
// earlier version, whose config then stands for it), and the rest.
struct stored_pool {
	int64_t id = 0;
	std::string name;
	int family = 0;
	std::string config;
	std::string definition;
	int keep_unrestorable = 0;
	uint32_t lifetime_s = 0;
	uint32_t hold_down_s = 0;
};

// One lease row: owner 1..GWCORE_LEASE_OWNER_MAX bytes, addr of len 4, 8 or
// 16, seq at least 1 (the last change of the row), expires_us its end (0:
// none), held an address held back for owner after its lease ended.
struct stored_lease {
	std::string owner;
	in46_addr addr{};
	bool is_static = false;
	int64_t taken_us = 0;
	uint64_t seq = 0;
	int64_t expires_us = 0;
	bool held = false;
};

// A lease as the store holds it, lent to the backend while it writes a
// snapshot, or as read from a body (no copy of the owner).
struct lease_ref {
	std::string_view owner;
	in46_addr addr{};
	bool is_static = false;
	int64_t taken_us = 0;
	uint64_t seq = 0;
	int64_t expires_us = 0;
	bool held = false;
};

// The store's side of a snapshot: the records of an attached pool, in
// positions that stay put while the store is open (its members in the
// pool's order, then its kept unrestored leases), so that a snapshot written
// a slice at a time between changes sees every record once. A record that
// moves meanwhile is a change, which the change log has.
class lease_source
{
      public:
	virtual ~lease_source() = default;
	// The number of positions of pool_id; false when it is not attached.
	virtual bool positions(int64_t pool_id, uint64_t &count) const = 0;
	// Visit the records at positions [from, to): the number visited.
	virtual uint64_t visit(int64_t pool_id, uint64_t from, uint64_t to,
	                       const std::function<void(const lease_ref &)> &fn) const = 0;
};

// What the change log and the snapshot hold now, for the statistics.
struct log_figures {
	uint64_t log_changes = 0;
	uint64_t compactions = 0;
};

// Every function returns 0 or a GWCORE_LEASE_E* result, with the detail in
// errmsg(). Writes happen inside a transaction that begin() opens and
// commit() closes; commit() returns 0 only when the changes are durable as
// the durability mode promises (synced to disk). After a failed write the
// store calls rollback() and stops writing (failed state). insert, erase
// and update are the store's word that a record now is so: the backend may
// keep them until commit() and write them as it likes (the SQLite backend
// appends them to a change log); they are not checked against the file.
class backend
{
      public:
	virtual ~backend() = default;

	// The highest sequence number recorded (0 for a new store).
	virtual int last_seq(uint64_t &seq) = 0;
	// The pool called name: found false when there is none.
	virtual int find_pool(std::string_view name, stored_pool &pool, bool &found) = 0;
	// Record a new pool (pool.id is set) or the configuration of an existing
	// one, with its definition.
	virtual int put_pool(stored_pool &pool) = 0;
	// About how many leases pool_id holds (for sizing its index in memory).
	virtual uint64_t leases_hint(int64_t pool_id) = 0;
	// Every lease of pool_id, in no particular order.
	virtual int load_leases(int64_t pool_id,
	                        const std::function<int(const stored_lease &)> &fn) = 0;

	virtual int begin() = 0;
	virtual int insert(int64_t pool_id, const stored_lease &lease) = 0;
	virtual int erase(int64_t pool_id, std::string_view owner) = 0;
	// Write the lease's taken_us, seq, expires_us and held over owner's row.
	virtual int update(int64_t pool_id, const stored_lease &lease) = 0;
	// Record seq as the highest sequence number given; inside the transaction.
	virtual int set_seq(uint64_t seq) = 0;
	virtual int commit() = 0;
	virtual int rollback() = 0;

	// The store's records of its attached pools, for the snapshots the
	// backend writes as it folds its change log (not owned; set once).
	virtual void set_source(const lease_source *source) = 0;
	// Fold every attached pool's change log into its snapshot now, free
	// their space and shrink the write-ahead log, and with shrink give a
	// mostly free file back; outside a transaction.
	virtual int compact_all(bool shrink) = 0;
	virtual log_figures figures() const = 0;

	// Reading for the tools: pools in name order, a pool's leases in address order.
	virtual int each_pool(const std::function<int(const stored_pool &)> &fn) = 0;
	virtual int each_lease(int64_t pool_id,
	                       const std::function<int(const stored_lease &)> &fn) = 0;

	const std::string &errmsg() const
	{
		return err_;
	}

      protected:
	std::string err_;
};

// Open or create the SQLite store at path. opts is complete (defaults
// filled). Results: 0 with be set; GWCORE_LEASE_EOPEN, EFORMAT, EBUSY,
// ENOMEM with err set.
int open_sqlite(const std::string &path, const gwcore_lease_options &opts,
                std::unique_ptr<backend> &be, std::string &err);

} // namespace gwcore::lease_detail

#endif // GW_LEASE_BACKEND_H
