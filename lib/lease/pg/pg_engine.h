// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's node: what it holds in memory (its blocks, each
// with an ippool of its members, its generation and the batch in flight)
// and the steps it takes on the database. The database holds the truth
// (leases, blocks and their owners, the nodes' ownership limits); a node's
// memory is a fast way of finding a free member, rebuilt from the database
// whenever it may disagree with it. Internal to the store.
//
//   pg_blocks.cpp   registration, claims, takeover, fencing, housekeeping, tick
//   pg_batch.cpp    one batch of requests as one transaction
//   pg_submit.cpp   a request's tries within its bound, a lost batch's outcome
//   pg_schema.cpp   the schema and the pool's row (open, probe)
//   pg_lifetime.cpp leases that end: bounds at open, reclaim slices, the
//                   pool's state on the database's clock
//   lease_pg.cpp    the C functions of a node
#ifndef GW_LEASE_PG_ENGINE_H
#define GW_LEASE_PG_ENGINE_H

#include <gwcore/ippool.h>
#include "lease_pg.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pg_db.h"
#include "pg_space.h"

namespace gwpg
{

// A block this node owns, with its pool of members.
struct Block {
	uint32_t idx = 0;       // block number within the prefix
	ippool *pool = nullptr; // owned; one member per address of the block
	uint64_t members = 0;   // pool->listsize
	uint64_t inuse = 0;     // members in use (leases of the database, and foreign ones)
	int64_t changes = 0;    // the block row's change counter when the pool was built
};

// A refusal into a result: its code and why, as one line.
void refuse(gwcore_pgstore_result &r, int rc, const std::string &why);

// Create the schema (when create), or check and upgrade it; read_only
// checks and changes nothing (pg_schema.cpp).
void prepare_schema(Db &db, bool create, bool read_only);
// Register the pool with its blocks, or check the stored configuration.
void prepare_pool(Db &db, const std::string &pool, const Space &sp, unsigned lifetime_s,
                  unsigned hold_down_s);

// The writes of a batch to lease rows it read (pg_lifetime.cpp): renewed
// (ends from now), held for their owner, or made a lease again (taken now).
enum class RowWrite { renew, hold, revive };
struct RowUpdate {
	std::string owner, addr;
	RowWrite how = RowWrite::renew;
};
// The owners whose rows were written (a row another transaction changed
// since the batch read it is not).
std::vector<std::string> write_rows(Db &db, const std::string &pool, const std::string &node,
                                    unsigned lifetime_s, unsigned hold_down_s,
                                    const std::vector<RowUpdate> &rows);
// The same write queued with a batch's other writes (Db::queue), and the
// owners its result says were written.
void queue_rows(Db &db, const std::string &pool, const std::string &node, unsigned lifetime_s,
                unsigned hold_down_s, const std::vector<RowUpdate> &rows);
std::vector<std::string> rows_written(const Result &r);

} // namespace gwpg

struct gwcore_pgstore {
	using Clock = gwpg::Clock;

	std::string uri, node, pool;
	gwpg::Space sp;
	unsigned ttl_ms = 0, low_water = 0, connect_timeout_s = 5;
	unsigned request_ms = GWCORE_PGSTORE_REQUEST_MS; // the bound of each call
	unsigned lifetime_s = 0, hold_down_s = 0;        // 0: leases never end, no hold
	gwpg::Db db;
	int64_t gen = 0;       // current generation; 0 while none
	int64_t last_gen = -1; // the generation held before, -1 none: may be replaced at once
	Clock::time_point valid_until; // local end of the ownership (with margin)
	Clock::time_point next_tick;
	Clock::time_point next_housekeeping; // when tick next runs the housekeeping
	// When the earliest end of a lease or hold this node reclaims is due
	// (max: none known); now while a slice came back full.
	Clock::time_point next_reclaim = Clock::time_point::max();
	std::map<uint32_t, gwpg::Block> blocks; // the blocks of generation gen
	bool loaded = false;                    // blocks holds every block of generation gen
	// The batch in flight: its number in the node row's counter (0 before
	// it is known and once it committed), its transaction id and the server
	// process that runs it. A connection lost while the number is known
	// leaves the batch's outcome to be read from the counter.
	int64_t batch_no = 0;
	// Lease rows the batch in flight inserted or deleted, counted in the
	// statistics once the batch committed.
	uint64_t batch_changes = 0;
	std::string batch_xid;
	int batch_pid = 0;
	// The batch's transaction time: the taken of every row it writes.
	int64_t batch_now_us = 0;
	struct gwcore_pgstore_stats st {
	};

	gwcore_pgstore() = default;
	gwcore_pgstore(const gwcore_pgstore &) = delete;
	gwcore_pgstore &operator=(const gwcore_pgstore &) = delete;
	~gwcore_pgstore()
	{
		drop_blocks();
	}

	void drop_blocks();
	uint64_t free_members() const;
	bool owns_valid() const
	{
		return gen != 0 && Clock::now() < valid_until;
	}
	// The ownership as last renewed runs at the database until
	// asked + ttl; the node stops a fifth of the limit earlier.
	void set_valid(Clock::time_point asked)
	{
		valid_until = asked + std::chrono::milliseconds(ttl_ms - ttl_ms / 5);
		next_tick = asked + std::chrono::milliseconds(ttl_ms / 4);
	}
	std::string ttl_interval() const
	{
		return std::to_string(ttl_ms) + " milliseconds";
	}
	// How long a request waits for a lock (session_settings).
	unsigned lock_ms() const
	{
		return gwpg::lock_ms_of(request_ms);
	}
	// Each call of the store answers by one deadline: the request's bound
	// from now.
	void start_call()
	{
		db.set_deadline(Clock::now() + std::chrono::milliseconds(request_ms), request_ms);
	}
	// Connect, retrying until deadline (and never past the call's own);
	// false when it could not.
	bool reconnect(Clock::time_point deadline, std::string &err)
	{
		return gwpg::connect_session(db, uri, connect_timeout_s, request_ms, deadline, err);
	}
	bool ensure_connected(std::string &err);
	// Members of one block of this pool.
	uint64_t block_members() const
	{
		return uint64_t(1) << (sp.width - sp.block_len);
	}

	// Blocks and their pools (pg_blocks.cpp).
	gwpg::Block load_block(uint32_t idx, int64_t changes);
	void mark_rows(gwpg::Block &b);
	static void take_member(gwpg::Block &b, in46_addr a);
	static void release_member(gwpg::Block &b, in46_addr a);
	void reload_all();
	void follow_changes();

	// Ownership: registration, claims, takeover, fencing (pg_blocks.cpp).
	void register_node();
	bool claim_one(bool expired_only);
	void claim_for(uint64_t need);
	void fence(const char *why);
	void ensure_owner();
	void renew();
	void housekeeping();
	int tick();

	// Leases that end (pg_lifetime.cpp).
	void bound_leases();
	void bound_holds();
	void reclaim_slice(uint64_t &reclaimed, bool &more);
	void read_pool_state();
	void reclaim_due_in(unsigned seconds);
	int reclaim(uint64_t &reclaimed, bool &more);
	void note_freed(const gwpg::Result &r, int i, std::vector<in46_addr> &freed,
	                std::set<long long> &others) const;

	// Requests (pg_submit.cpp, pg_batch.cpp).
	int submit(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n);
	void run_batch(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n);
	int outcome_of_batch(int64_t no, Clock::time_point deadline);

      private:
	bool lock_mine();
	gwpg::Result pick_block(bool expired_only, bool &takeover);
	void take_block(const gwpg::Result &r, bool takeover);
	uint64_t in_slices(const char *sql);
	int after_failure(const gwpg::DbError &e, int attempt, Clock::time_point give_up,
	                  const gwcore_pgstore_result *res, size_t n, std::string &why);
};

#endif
