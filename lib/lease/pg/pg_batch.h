// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// One batch of requests as one transaction (pg_batch.cpp): what it reads,
// plans and writes. The requests on leases that end (renewals, holds, a held
// address taken again) are planned in pg_batch_ends.cpp. Internal to the
// store.
#ifndef GW_LEASE_PG_BATCH_H
#define GW_LEASE_PG_BATCH_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_batch_sql.h"
#include "pg_engine.h"

namespace gwpg::batch
{

// A lease as the database has it.
struct Lease {
	std::string addr;
	std::string owner;
	bool is_static = false;
	long long block = -1; // -1: outside every block (static range)
	int64_t taken_us = 0; // the row's taken, microseconds since 1970
	std::string node;     // the node that wrote it, "" none
	int64_t ends_us = 0;  // its end, 0 never
	bool held = false;    // an address held for owner, no lease
	bool expired = false; // a lease whose end passed (the database's clock)
};

// The columns of a lease row as lease_of reads them.
inline constexpr const char *lease_columns = GWPG_LEASE_COLUMNS;
inline Lease lease_of(const Result &r, int row)
{
	return Lease{value(r, row, 1),
	             value(r, row, 0),
	             value(r, row, 2) == "t",
	             isnull(r, row, 3) ? -1 : std::stoll(value(r, row, 3)),
	             std::stoll(value(r, row, 4)),
	             value(r, row, 5),
	             std::stoll(value(r, row, 6)),
	             value(r, row, 7) == "t",
	             value(r, row, 8) == "t"};
}

// What a batch plans to write.
struct Pending {
	size_t op;          // index of the request
	Lease lease;        // the row to insert
	in46_addr addr{};   // its address
	bool local = false; // taken from one of this node's blocks
	bool named = false; // the requester named the address
	bool done = false;
};

// Blocks of others (live, dead or free) a batch takes single leases from
// once the node's own have no free member, each built from its rows under
// the block row's lock.
struct Donors {
	std::map<uint32_t, Block> m;
	bool done = false; // the database has no block with room left beyond these
	Donors() = default;
	Donors(const Donors &) = delete;
	Donors &operator=(const Donors &) = delete;
	~Donors()
	{
		for (auto &[idx, b] : m)
			ippool_free(b.pool);
	}
};

// What a batch knows and plans.
struct BatchState {
	// The database's view of the owners and addresses the batch names,
	// with what the batch plans on top of it.
	std::unordered_map<std::string, Lease> by_owner;
	std::unordered_map<std::string, Lease> by_addr;
	std::vector<Lease> deletes;
	std::vector<size_t> delete_ops; // the release request of each delete
	std::vector<Pending> inserts;
	std::vector<long long> foreign_blocks; // blocks of others whose rows change
	Donors donors;
	std::set<uint32_t> refreshed; // blocks whose rows were read again in this batch
	// Rows read that the batch renews, holds or makes leases again, by
	// owner (the last request of an owner decides), with the requests
	// answered by each.
	std::map<std::string, RowUpdate> updates;
	std::map<std::string, std::vector<size_t>> update_ops;
	uint64_t renewed = 0;
};

// The rows an insert met, by owner and by address.
struct Conflicts {
	std::unordered_map<std::string, Lease> by_owner;
	std::unordered_map<std::string, std::string> by_addr;
};

using Held = std::unordered_map<std::string, Lease>::iterator;

class Batch
{
      public:
	Batch(gwcore_pgstore &s, const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n)
	    : s_(s), sp_(s.sp), ops_(ops), res_(res), n_(n)
	{
	}
	void run();

      private:
	void begin();
	void plan(size_t i);
	void plan_find(size_t i);
	void plan_release(size_t i, Held held);
	void plan_hold(size_t i, Held held);
	void plan_again(size_t i, Held held);
	void plan_renew(size_t i, Held held);
	void update(size_t i, const Lease &l, RowWrite how);
	Pending *planned(const std::string &owner);
	void queue_updates();
	void updated(const Result &r);
	int64_t ends_of_lease() const
	{
		return s_.lifetime_s ? s_.batch_now_us + int64_t(s_.lifetime_s) * 1000000 : 0;
	}
	void made_lease(Lease &l, bool was_held) const;
	void plan_alloc(size_t i);
	bool plan_static(const gwcore_pgstore_op &op, bool named, Pending &p);
	bool plan_dynamic(const gwcore_pgstore_op &op, bool named, Pending &p);
	void keep_planned(Pending &p);
	void write_together();
	void insert_rounds(int from);
	void queue_locks();
	void queue_deletes();
	void deleted(const Result &del);
	void release_missed(const std::set<std::string> &gone);
	std::vector<Pending *> unwritten();
	void queue_inserts(const std::vector<Pending *> &todo);
	bool inserted(int round, const std::vector<Pending *> &todo, const Result &ins);
	Conflicts read_conflicts(const std::vector<Pending *> &todo);
	void settle(Pending &p, int round, const Conflicts &c);
	void met_own_row(Pending &p, Lease l);
	void refresh_block(uint32_t idx);

	std::optional<in46_addr> take_from(Block &b);
	bool in_block(const Block &b, const std::string &addr) const;
	bool add_donor();
	std::optional<in46_addr> take_donor();
	std::optional<in46_addr> take_any(bool &local);
	std::optional<in46_addr> take_local(const in46_addr *named);
	void unlocal(const in46_addr &a);
	void answer(size_t i, const Lease &l);
	void refuse_op(size_t i, int rc, const char *why)
	{
		refuse(res_[i], rc, why);
	}

	gwcore_pgstore &s_;
	const Space &sp_;
	const gwcore_pgstore_op *ops_;
	gwcore_pgstore_result *res_;
	size_t n_;
	bool reads_only_ = false; // every request a lookup: nothing to write
	BatchState b_;
};

} // namespace gwpg::batch

#endif
