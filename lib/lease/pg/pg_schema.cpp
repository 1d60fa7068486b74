// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's schema in a database (its steps in pg_schema.h):
// created, checked and upgraded at open and by gwcore_pgstore_probe, and
// the pool's row with its blocks.
#include <algorithm>
#include <chrono>
#include <string>

#include "pg_engine.h"
#include "pg_schema.h"

using namespace gwpg;

// Create the schema (when create), or check and upgrade it, under an
// advisory lock so that nodes starting together do it once. read_only
// checks and changes nothing.
void gwpg::prepare_schema(Db &db, bool create, bool read_only)
{
	db.exec("BEGIN");
	if (!read_only)
		db.exec("SELECT pg_advisory_xact_lock(7212021)");
	Result t = db.exec("SELECT count(*) FILTER (WHERE relname = 'gwlease_schema'), count(*) "
	                   "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
	                   "n.nspname = current_schema() AND relname LIKE 'gwlease\\_%'");
	int have_version = std::stoi(value(t, 0, 0));
	int have_any = std::stoi(value(t, 0, 1));
	int version = 0;
	if (have_version) {
		Result v = db.exec("SELECT program, version FROM gwlease_schema");
		if (PQntuples(v.get()) != 1 || value(v, 0, 0) != gwlease_program)
			throw DbError("the database holds a schema of another program", false);
		version = std::stoi(value(v, 0, 1));
		if (version > GWCORE_PGSTORE_SCHEMA_VERSION)
			throw DbError("the database's schema is of version " +
			                      std::to_string(version) +
			                      ", newer than this program's " +
			                      std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION),
			              false);
	} else if (have_any) {
		throw DbError("the database holds gwlease tables without a schema version", false);
	} else if (!create) {
		throw DbError("no lease store in this database (create it explicitly)", false);
	}
	for (int v = version; v < GWCORE_PGSTORE_SCHEMA_VERSION && !read_only; v++) {
		db.script(gwlease_schema_steps[v]);
		if (version)
			log_line("schema upgraded from version %d to %d", v, v + 1);
	}
	db.commit();
}

// Register the pool with its blocks, or check the stored configuration.
void gwpg::prepare_pool(Db &db, const std::string &pool, const Space &sp, unsigned lifetime_s,
                        unsigned hold_down_s)
{
	std::string lt = std::to_string(lifetime_s), hd = std::to_string(hold_down_s);
	std::string pfx = canonical_prefix(sp);
	db.exec("BEGIN");
	db.exec("SELECT pg_advisory_xact_lock(7212021)");
	Result r = db.exec(
	        "SELECT prefix, static_prefix, block_len FROM gwlease_pools WHERE pool = $1",
	        {pool});
	if (PQntuples(r.get()) == 1) {
		if (value(r, 0, 0) != pfx || value(r, 0, 1) != sp.static_text ||
		    std::stoul(value(r, 0, 2)) != sp.block_len)
			throw DbError("pool " + pool + " is stored as " + value(r, 0, 0) +
			                      " static '" + value(r, 0, 1) + "' in blocks /" +
			                      value(r, 0, 2) + ", not as configured (" + pfx +
			                      " static '" + sp.static_text + "' in blocks /" +
			                      std::to_string(sp.block_len) + ")",
			              false);
		// The lifetime and hold-down are the definition last attached.
		db.exec("UPDATE gwlease_pools SET lifetime = $2, hold_down = $3 WHERE pool = $1 "
		        "AND (lifetime <> $2 OR hold_down <> $3)",
		        {pool, lt, hd});
		db.commit();
		return;
	}
	db.exec("INSERT INTO gwlease_pools (pool, prefix, static_prefix, block_len, blocks, "
	        "lifetime, hold_down) VALUES ($1, $2, $3, $4, $5, $6, $7)",
	        {pool, pfx, sp.static_text, std::to_string(sp.block_len), std::to_string(sp.blocks),
	         lt, hd});
	db.exec("INSERT INTO gwlease_blocks (pool, idx) SELECT $1, generate_series(0, $2::int - 1)",
	        {pool, std::to_string(sp.blocks)});
	db.commit();
}

extern "C" int gwcore_pgstore_probe(const char *uri, unsigned connect_timeout_s,
                                    unsigned request_timeout_ms, int create, int read_only,
                                    char *err, size_t errlen)
{
	if (!uri) {
		put_error(err, errlen, "probe needs a URI");
		return -1;
	}
	if (request_timeout_ms && (request_timeout_ms < 100 || request_timeout_ms > 600000)) {
		put_error(err, errlen,
		          "request bound of " + std::to_string(request_timeout_ms) +
		                  " ms outside 100..600000");
		return -1;
	}
	unsigned connect_s = connect_timeout_s ? connect_timeout_s : 5;
	unsigned request_ms = request_timeout_ms ? request_timeout_ms : GWCORE_PGSTORE_REQUEST_MS;
	// The bounds of open: the connection wait, then the request's bound for
	// the schema (waiting for another node's schema step within it).
	Db db;
	Clock::time_point deadline = Clock::now() + std::chrono::seconds(connect_s) +
	                             std::chrono::milliseconds(request_ms);
	db.set_deadline(deadline, connect_s * 1000 + request_ms);
	std::string why;
	if (!connect_session(db, uri, connect_s, request_ms, deadline, why)) {
		put_error(err, errlen, connect_refusal(why));
		return -1;
	}
	db.set_deadline(std::min(deadline, Clock::now() + std::chrono::milliseconds(request_ms)),
	                request_ms);
	try {
		db.exec("SET lock_timeout = 0");
		prepare_schema(db, create != 0, read_only != 0);
	} catch (const DbError &e) {
		db.rollback();
		put_error(err, errlen, e.what());
		return -1;
	}
	return 0;
}
