// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store on PostgreSQL: the C functions of a node (open, submit,
// tick, statistics, close) over its state (pg_engine.h). The connection and
// its timeouts are in pg_db.cpp, the schema in pg_schema.cpp, blocks and
// their ownership in pg_blocks.cpp, a request and its batch in
// pg_submit.cpp and pg_batch.cpp, the listings in pg_listing.cpp.
#include "lease_pg.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "gw_guard.h"
#include "pg_engine.h"

using namespace gwpg;

namespace
{

// A node's state from its checked configuration, not yet connected.
std::unique_ptr<gwcore_pgstore> make_store(const gwcore_pgstore_config *cfg, const Space &sp)
{
	auto s = std::make_unique<gwcore_pgstore>();
	s->uri = cfg->uri;
	s->node = cfg->node;
	s->pool = cfg->pool;
	s->sp = sp;
	s->ttl_ms = cfg->ttl_ms;
	s->low_water = cfg->low_water;
	s->connect_timeout_s = cfg->connect_timeout_s ? cfg->connect_timeout_s : 5;
	if (cfg->size >= offsetof(gwcore_pgstore_config, request_timeout_ms) +
	                         sizeof(cfg->request_timeout_ms) &&
	    cfg->request_timeout_ms)
		s->request_ms = cfg->request_timeout_ms;
	if (cfg->size >= offsetof(gwcore_pgstore_config, hold_down_s) + sizeof(cfg->hold_down_s)) {
		s->lifetime_s = cfg->lifetime_s;
		s->hold_down_s = cfg->hold_down_s;
	}
	s->st.size = sizeof(s->st);
	return s;
}

// The schema, the pool and this node at the database, and a first block.
void prepare_node(gwcore_pgstore &s)
{
	s.db.exec("SET lock_timeout = 0");
	prepare_schema(s.db, true, false);
	prepare_pool(s.db, s.pool, s.sp, s.lifetime_s, s.hold_down_s);
	s.db.script(("SET lock_timeout = " + std::to_string(s.lock_ms())).c_str());
	s.register_node();
	s.bound_leases();
	s.reload_all();
	s.claim_for(1);
	s.read_pool_state();
}

} // namespace

extern "C" int gwcore_pgstore_open(gwcore_pgstore **out, const gwcore_pgstore_config *cfg,
                                   char *err, size_t errlen)
{
	if (!out) {
		put_error(err, errlen, "no place for the store");
		return -1;
	}
	*out = nullptr;
	Space sp;
	std::string why;
	if (!check_config(cfg, sp, why)) {
		put_error(err, errlen, why);
		return -1;
	}
	std::unique_ptr<gwcore_pgstore> s = make_store(cfg, sp);
	// Open waits for the server up to the connection bound, then has the
	// request's bound for its steps. Nodes starting together wait for one
	// another's schema and pool steps (an advisory lock) within that bound,
	// not the shorter lock bound of requests.
	Clock::time_point deadline = Clock::now() + std::chrono::seconds(s->connect_timeout_s) +
	                             std::chrono::milliseconds(s->request_ms);
	s->db.set_deadline(deadline, s->connect_timeout_s * 1000 + s->request_ms);
	if (!s->reconnect(deadline, why)) {
		put_error(err, errlen, connect_refusal(why));
		return -1;
	}
	s->db.set_deadline(
	        std::min(deadline, Clock::now() + std::chrono::milliseconds(s->request_ms)),
	        s->request_ms);
	try {
		prepare_node(*s);
	} catch (const DbError &e) {
		s->db.rollback();
		put_error(err, errlen, e.what());
		return -1;
	}
	*out = s.release();
	GWCORE_GUARD_MADE(*out, "PostgreSQL store");
	return 0;
}

extern "C" int gwcore_pgstore_submit(gwcore_pgstore *store, const gwcore_pgstore_op *ops,
                                     gwcore_pgstore_result *results, size_t n)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store || (n && (!ops || !results)))
		return -1;
	return store->submit(ops, results, n);
}

extern "C" int gwcore_pgstore_tick(gwcore_pgstore *store)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	return store ? store->tick() : -1;
}

extern "C" unsigned gwcore_pgstore_tick_due_ms(const gwcore_pgstore *store)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store)
		return 0;
	auto left = std::min(store->next_tick, store->next_reclaim) - Clock::now();
	if (left.count() <= 0)
		return 0;
	return static_cast<unsigned>(
	        std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

extern "C" int gwcore_pgstore_reclaim(gwcore_pgstore *store, uint64_t *reclaimed, int *more)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	uint64_t n = 0;
	bool full = false;
	int rc = store ? store->reclaim(n, full) : -1;
	if (reclaimed)
		*reclaimed = n;
	if (more)
		*more = full ? 1 : 0;
	return rc;
}

extern "C" int gwcore_pgstore_get_stats(const gwcore_pgstore *store,
                                        struct gwcore_pgstore_stats *out)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store || !out || out->size == 0)
		return -1;
	struct gwcore_pgstore_stats s = store->st;
	s.generation = store->gen;
	s.blocks = static_cast<uint32_t>(store->blocks.size());
	s.members = 0;
	for (const auto &[idx, b] : store->blocks)
		s.members += b.members;
	s.free = store->free_members();
	s.is_fenced = !store->owns_valid();
	size_t n = out->size < sizeof(s) ? out->size : sizeof(s);
	s.size = out->size;
	std::memcpy(out, &s, n);
	return 0;
}

extern "C" void gwcore_pgstore_close(gwcore_pgstore *store)
{
	GWCORE_GUARD_CLOSE(store, "PostgreSQL store");
	if (!store)
		return;
	if (store->db.up() && store->gen) {
		store->start_call();
		try {
			// Only a node still holding its ownership gives its blocks
			// back: one whose limit ran out at the database writes
			// nothing, as another node may be taking its blocks over.
			store->db.exec("BEGIN");
			Result mine = store->db.exec(
			        "UPDATE gwlease_nodes SET expires = clock_timestamp() WHERE pool = "
			        "$1 "
			        "AND node = $2 AND generation = $3 AND expires > clock_timestamp() "
			        "RETURNING 1",
			        {store->pool, store->node, std::to_string(store->gen)});
			if (PQntuples(mine.get()) == 1)
				store->db.exec(
				        "UPDATE gwlease_blocks SET owner = NULL, generation = "
				        "NULL, changes = changes + 1 WHERE pool = $1 AND owner = "
				        "$2 AND generation = $3",
				        {store->pool, store->node, std::to_string(store->gen)});
			store->db.commit();
		} catch (const DbError &) {
			store->db.rollback();
		}
	}
	delete store;
}
