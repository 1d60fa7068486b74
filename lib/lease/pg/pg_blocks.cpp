// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A node's blocks and its ownership of them (pg_engine.h): registration
// with a new generation, claims of free blocks, takeover of blocks whose
// owner's limit ran out, renewal and fencing, following other nodes'
// changes, and the pool's housekeeping.
#include <chrono>
#include <string>
#include <vector>

#include "pg_engine.h"

using namespace gwpg;

bool gwcore_pgstore::ensure_connected(std::string &err)
{
	if (db.up())
		return true;
	bool ok = reconnect(db.deadline(), err);
	if (ok)
		st.reconnects++;
	return ok;
}

void gwcore_pgstore::drop_blocks()
{
	for (auto &[idx, b] : blocks)
		ippool_free(b.pool);
	blocks.clear();
	loaded = false;
}

uint64_t gwcore_pgstore::free_members() const
{
	uint64_t n = 0;
	for (const auto &[idx, b] : blocks)
		n += b.members - b.inuse;
	return n;
}

// Build a block's pool from its lease rows (the caller's transaction).
Block gwcore_pgstore::load_block(uint32_t idx, int64_t changes)
{
	Block b;
	b.idx = idx;
	b.changes = changes;
	in46_prefix pfx = block_prefix(sp, idx);
	if (ippool_new(&b.pool, &pfx, nullptr, 0, nullptr, 0) != 0) {
		ippool_free(b.pool);
		throw DbError("cannot build the pool of block " + std::to_string(idx), false);
	}
	b.members = b.pool->listsize;
	try {
		mark_rows(b);
	} catch (...) {
		ippool_free(b.pool);
		throw;
	}
	return b;
}

// Mark every lease row of the block in use in its pool (the caller's
// transaction).
void gwcore_pgstore::mark_rows(Block &b)
{
	// Static leases in an overlapping IPv4 range written before they
	// carried their block number are found by their address.
	in46_addr first = addr_of(sp, sp.base + (uint64_t(b.idx) << (sp.width - sp.block_len)));
	std::string range = text_of(first) + "/" + std::to_string(sp.block_len);
	Result r = db.exec("SELECT addr FROM gwlease_leases WHERE pool = $1 AND (block = $2 OR "
	                   "(block IS NULL AND static AND $3 AND addr::inet <<= $4::inet))",
	                   {pool, std::to_string(b.idx), sp.v6 ? "false" : "true", range});
	for (int i = 0; i < PQntuples(r.get()); i++)
		take_member(b, parse_text(value(r, i, 0), false));
}

// Mark the member of a (a lease of the database) in use.
void gwcore_pgstore::take_member(Block &b, in46_addr a)
{
	ippool_member *m = nullptr;
	in46_addr req = a;
	if (req.len == 8)
		req.len = 16;
	if (ippool_getip(b.pool, &m, &a) == 0 && m->inuse)
		return;
	if (ippool_newip(b.pool, &m, &req, 0) == 0)
		b.inuse++;
}

void gwcore_pgstore::release_member(Block &b, in46_addr a)
{
	ippool_member *m = nullptr;
	if (ippool_getip(b.pool, &m, &a) == 0 && m->inuse && ippool_freeip(b.pool, m) == 0)
		b.inuse--;
}

// Register this node: a new generation, unless another run of the same name
// still holds an unexpired one.
void gwcore_pgstore::register_node()
{
	Clock::time_point asked = Clock::now();
	Result r = db.exec("INSERT INTO gwlease_nodes (pool, node, generation, expires) "
	                   "VALUES ($1, $2, nextval('gwlease_generation'), clock_timestamp() + "
	                   "$3::interval) "
	                   "ON CONFLICT (pool, node) DO UPDATE SET generation = "
	                   "EXCLUDED.generation, expires = EXCLUDED.expires WHERE "
	                   "gwlease_nodes.expires < clock_timestamp() "
	                   "OR gwlease_nodes.generation = $4 RETURNING generation",
	                   {pool, node, ttl_interval(), std::to_string(last_gen)});
	if (PQntuples(r.get()) != 1)
		throw DbError("node " + node + " of pool " + pool +
		                      " is running elsewhere (its ownership has not expired)",
		              false);
	gen = std::stoll(value(r, 0, 0));
	last_gen = gen;
	set_valid(asked);
}

// Whether this node's generation is still current and unexpired, its row
// locked against changes for the claim's transaction.
bool gwcore_pgstore::lock_mine()
{
	Result mine = db.exec("SELECT 1 FROM gwlease_nodes WHERE pool = $1 AND node = $2 "
	                      "AND generation = $3 AND expires > clock_timestamp() FOR SHARE",
	                      {pool, node, std::to_string(gen)});
	return PQntuples(mine.get()) == 1;
}

// The block to claim, locked: the first free one (unless expired_only), else
// the first whose owner's limit ran out (takeover); no row when none is.
Result gwcore_pgstore::pick_block(bool expired_only, bool &takeover)
{
	Result r;
	takeover = false;
	if (!expired_only)
		r = db.exec("SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 AND "
		            "owner IS NULL ORDER BY idx LIMIT 1 FOR UPDATE SKIP LOCKED",
		            {pool});
	if (!r || PQntuples(r.get()) == 0) {
		r = db.exec("SELECT b.idx, b.changes, b.owner FROM gwlease_blocks b JOIN "
		            "gwlease_nodes n ON n.pool = b.pool AND n.node = b.owner "
		            "WHERE b.pool = $1 AND (n.generation <> b.generation OR "
		            "n.expires < clock_timestamp()) AND NOT (b.owner = $2 AND "
		            "b.generation = $3) ORDER BY b.idx LIMIT 1 "
		            "FOR UPDATE OF b, n SKIP LOCKED",
		            {pool, node, std::to_string(gen)});
		takeover = true;
	}
	return r;
}

// Make the picked block this node's, build its pool and commit.
void gwcore_pgstore::take_block(const Result &r, bool takeover)
{
	uint32_t idx = static_cast<uint32_t>(std::stoul(value(r, 0, 0)));
	std::string was = takeover ? value(r, 0, 2) : "";
	Result u = db.exec("UPDATE gwlease_blocks SET owner = $2, generation = $3, "
	                   "changes = changes + 1 WHERE pool = $1 AND idx = $4 "
	                   "RETURNING changes",
	                   {pool, node, std::to_string(gen), std::to_string(idx)});
	Block b = load_block(idx, std::stoll(value(u, 0, 0)));
	try {
		db.commit();
	} catch (...) {
		ippool_free(b.pool);
		throw;
	}
	blocks[idx] = b;
	if (takeover) {
		st.takeovers++;
		log_line("node %s: took over block %u of pool %s from node %s (%llu leases)",
		         node.c_str(), idx, pool.c_str(), was.c_str(),
		         static_cast<unsigned long long>(b.inuse));
	} else {
		st.claims++;
	}
}

// Claim one block (free first, else one whose owner's limit ran out) in a
// transaction of its own. Returns false when there is none.
bool gwcore_pgstore::claim_one(bool expired_only)
{
	db.exec("BEGIN");
	try {
		if (!lock_mine()) {
			db.exec("ROLLBACK");
			return false;
		}
		bool takeover = false;
		Result r = pick_block(expired_only, takeover);
		if (PQntuples(r.get()) == 0) {
			db.exec("ROLLBACK");
			return false;
		}
		take_block(r, takeover);
		return true;
	} catch (...) {
		db.rollback();
		throw;
	}
}

// Claim blocks until need more members are free than the low-water mark. A
// node still short of need looks whether other nodes freed members of its
// blocks since it built them (their change counters say so); what is
// missing then comes as single leases from other blocks.
void gwcore_pgstore::claim_for(uint64_t need)
{
	while (free_members() < need + low_water) {
		if (!claim_one(false))
			break;
	}
	if (free_members() < need)
		follow_changes();
}

// Everything local is in doubt: build it again from the database.
void gwcore_pgstore::reload_all()
{
	drop_blocks();
	db.exec("BEGIN");
	try {
		Result r = db.exec("SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 AND "
		                   "owner = $2 AND generation = $3",
		                   {pool, node, std::to_string(gen)});
		for (int i = 0; i < PQntuples(r.get()); i++) {
			uint32_t idx = static_cast<uint32_t>(std::stoul(value(r, i, 0)));
			blocks[idx] = load_block(idx, std::stoll(value(r, i, 1)));
		}
		db.commit();
		loaded = true;
	} catch (...) {
		db.rollback();
		drop_blocks();
		throw;
	}
}

// The node lost its ownership: nothing of its blocks is handed out any more;
// it registers again and claims blocks anew.
void gwcore_pgstore::fence(const char *why)
{
	size_t n = blocks.size();
	drop_blocks();
	if (gen) {
		st.fenced++;
		log_line("node %s: ownership of %zu blocks of pool %s lost (%s): fenced, "
		         "no addresses handed out until it holds blocks again",
		         node.c_str(), n, pool.c_str(), why);
	}
	gen = 0;
}

// Make sure the node holds a valid ownership with its blocks loaded.
void gwcore_pgstore::ensure_owner()
{
	if (gen && Clock::now() >= valid_until)
		fence("not renewed within the limit");
	if (!gen)
		register_node();
	if (!loaded)
		reload_all();
}

void gwcore_pgstore::renew()
{
	Clock::time_point asked = Clock::now();
	Result r = db.exec("UPDATE gwlease_nodes SET expires = clock_timestamp() + $4::interval "
	                   "WHERE pool = $1 AND node = $2 AND generation = $3 AND expires > "
	                   "clock_timestamp() RETURNING 1",
	                   {pool, node, std::to_string(gen), ttl_interval()});
	if (PQntuples(r.get()) != 1) {
		fence("the database holds it expired");
		return;
	}
	set_valid(asked);
}

// Blocks whose lease rows another node changed are built again.
void gwcore_pgstore::follow_changes()
{
	Result r = db.exec("SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 AND "
	                   "owner = $2 AND generation = $3",
	                   {pool, node, std::to_string(gen)});
	std::map<uint32_t, int64_t> now;
	for (int i = 0; i < PQntuples(r.get()); i++)
		now[static_cast<uint32_t>(std::stoul(value(r, i, 0)))] = std::stoll(value(r, i, 1));
	bool same_blocks = now.size() == blocks.size();
	std::vector<uint32_t> changed;
	for (const auto &[idx, ch] : now) {
		auto it = blocks.find(idx);
		if (it == blocks.end())
			same_blocks = false;
		else if (it->second.changes != ch)
			changed.push_back(idx);
	}
	if (!same_blocks) {
		reload_all();
		return;
	}
	if (changed.empty())
		return;
	// Only the blocks whose rows others changed are built again: at a
	// million leases a node's blocks hold hundreds of thousands of rows,
	// and with several nodes releasing leases in each other's blocks some
	// counter moves at nearly every tick.
	db.exec("BEGIN");
	try {
		for (uint32_t idx : changed) {
			Block b = load_block(idx, now[idx]);
			ippool_free(blocks[idx].pool);
			blocks[idx] = b;
		}
		db.commit();
	} catch (...) {
		db.rollback();
		drop_blocks();
		throw;
	}
}

// A housekeeping statement ($1 the pool, $2 the retention) run slice by
// slice, at most 8 of 64 rows: the rows it changed. How long after its
// limit ran out a node's rows are kept: four of this node's limits, time
// enough for the others to take its blocks over first, with their leases.
uint64_t gwcore_pgstore::in_slices(const char *sql)
{
	std::string retention = std::to_string(uint64_t(ttl_ms) * 4) + " milliseconds";
	uint64_t rows = 0;
	for (int slice = 0; slice < 8; slice++) {
		Result r = db.exec(sql, {pool, retention});
		rows += PQntuples(r.get());
		if (PQntuples(r.get()) < 64)
			break;
	}
	return rows;
}

// The pool's tables kept to what the live nodes need: claims of nodes whose
// limit ran out longer than the retention ago are freed (their leases stay,
// for whoever claims the block), then the rows of such nodes that own no
// block are deleted. Released leases are deleted by their release already
// (or held until their hold ends, then deleted by the reclaim).
// Slices of at most 64 rows, each one short statement of its own, rows
// another transaction holds skipped (SKIP LOCKED): no node waits for it.
// Any error ends the run; the next one goes on.
void gwcore_pgstore::housekeeping()
{
	next_housekeeping = Clock::now() + std::chrono::milliseconds(ttl_ms);
	try {
		uint64_t freed =
		        in_slices("WITH dead AS (SELECT node FROM gwlease_nodes WHERE pool = $1 "
		                  "AND expires < clock_timestamp() - $2::interval FOR UPDATE SKIP "
		                  "LOCKED), cand AS (SELECT b.idx FROM gwlease_blocks b WHERE "
		                  "b.pool = $1 AND b.owner IS NOT NULL AND (b.owner IN (SELECT "
		                  "node FROM dead) OR NOT EXISTS (SELECT 1 FROM gwlease_nodes m "
		                  "WHERE m.pool = b.pool AND m.node = b.owner)) LIMIT 64 FOR "
		                  "UPDATE OF b SKIP LOCKED) UPDATE gwlease_blocks b SET owner = "
		                  "NULL, generation = NULL, changes = changes + 1 FROM cand WHERE "
		                  "b.pool = $1 AND b.idx = cand.idx RETURNING b.idx");
		uint64_t removed =
		        in_slices("DELETE FROM gwlease_nodes n USING (SELECT node FROM "
		                  "gwlease_nodes d WHERE d.pool = $1 AND d.expires < "
		                  "clock_timestamp() - $2::interval AND NOT EXISTS (SELECT 1 "
		                  "FROM gwlease_blocks b WHERE b.pool = d.pool AND b.owner = "
		                  "d.node) LIMIT 64 FOR UPDATE SKIP LOCKED) x WHERE n.pool = $1 "
		                  "AND n.node = x.node RETURNING n.node");
		if (freed || removed)
			log_line("node %s: housekeeping of pool %s freed %llu expired claims and "
			         "removed %llu dead nodes",
			         node.c_str(), pool.c_str(), static_cast<unsigned long long>(freed),
			         static_cast<unsigned long long>(removed));
	} catch (const DbError &e) {
		if (e.lost)
			throw;
		log_line("node %s: housekeeping: %s", node.c_str(), e.what());
	}
}

int gwcore_pgstore::tick()
{
	std::string err;
	start_call();
	try {
		if (!ensure_connected(err)) {
			if (gen && Clock::now() >= valid_until)
				fence("no connection to the database");
			next_tick = Clock::now() + std::chrono::milliseconds(ttl_ms / 10);
			next_reclaim = std::max(next_reclaim, next_tick);
			return -1;
		}
		if (gen && Clock::now() >= valid_until)
			fence("not renewed within the limit");
		if (gen)
			renew();
		ensure_owner();
		follow_changes();
		for (int i = 0; i < 16 && claim_one(true); i++) {
		}
		claim_for(0);
		// One slice of what ended, fenced as every write.
		if (owns_valid()) {
			uint64_t n = 0;
			bool more = false;
			reclaim_slice(n, more);
			read_pool_state();
			if (more)
				next_reclaim = Clock::now();
		}
		// Only a node holding a valid ownership removes rows.
		if (owns_valid() && Clock::now() >= next_housekeeping)
			housekeeping();
		return owns_valid() ? 0 : -1;
	} catch (const DbError &e) {
		db.rollback();
		if (!e.lost)
			log_line("node %s: %s", node.c_str(), e.what());
		next_tick = Clock::now() + std::chrono::milliseconds(ttl_ms / 10);
		// A reclaim that failed is tried with the next tick, not at once.
		next_reclaim = std::max(next_reclaim, next_tick);
		return -1;
	}
}
