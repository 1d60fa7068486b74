// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's listings as records (gwcore_pgstore_each_lease,
// _each_block, _each_pool): one connection of their own with a bound of
// their own, the rows handed to the caller's function one by one.
#include "lease_pg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "pg_db.h"
#include "pg_schema.h"
#include "pg_space.h"

using namespace gwpg;

namespace
{

// Text that does not fit is cut to size - 1 bytes, and the result always ends in a zero, so a
// caller can print the field whatever length the database stored.
void copy_text(char *to, size_t size, const std::string &from)
{
	std::snprintf(to, size, "%s", from.c_str());
}

// A listing's connection: it waits 5 s at most for the server and has the
// bound (60 s unless given) in all; it reads whole tables, but it never
// hangs on a server that does not answer. The schema must be this
// program's, of this version or older.
bool open_listing(Db &db, const char *uri, unsigned bound_ms, int &version, char *err,
                  size_t errlen)
{
	if (!uri) {
		put_error(err, errlen, "a listing needs a URI");
		return false;
	}
	// A bound of 0 gives bound 60000 and wait 5000, while a bound of 2000 gives 2000 for both, as
	// the wait for the server or a lock must not outlast the whole listing.
	unsigned bound = bound_ms ? bound_ms : 60000;
	unsigned wait = std::min(bound, 5000u);
	std::string why;
	// Set before the connection is tried, so that the time spent connecting counts against the
	// same bound as the queries.
	db.set_deadline(Clock::now() + std::chrono::milliseconds(bound), bound);
	if (!db.connect(uri, wait, why)) {
		put_error(err, errlen, connect_refusal(why));
		return false;
	}
	try {
		// The server is given the limits too, in milliseconds, the unit PostgreSQL takes for a
		// bare number here: it then ends a long statement or lock wait by itself.
		db.script(("SET statement_timeout = " + std::to_string(bound) +
		           "; SET lock_timeout = " + std::to_string(wait) +
		           "; SET idle_in_transaction_session_timeout = " + std::to_string(wait))
		                  .c_str());
		// to_regclass gives NULL for a table that does not exist where naming it in FROM would
		// raise an error, so a database without a store gets the plain refusal below.
		Result t = db.exec("SELECT to_regclass('gwlease_schema') IS NOT NULL");
		if (value(t, 0, 0) != "t")
			throw DbError("the database holds no lease store of this version", false);
		Result v = db.exec("SELECT version FROM gwlease_schema WHERE program = $1",
		                   {gwlease_program});
		// The row count is tested first, as value() may only be asked for a row that exists. An
		// older version passes and is handed back for for_version to adapt the query; a newer one
		// is refused, since its tables may mean something else.
		if (PQntuples(v.get()) != 1 ||
		    std::stoi(value(v, 0, 0)) > GWCORE_PGSTORE_SCHEMA_VERSION)
			throw DbError("the database holds no lease store of this version", false);
		version = std::stoi(value(v, 0, 0));
	} catch (const DbError &e) {
		put_error(err, errlen, e.what());
		return false;
	}
	return true;
}

// A listing's query for a schema of version: one older than leases that
// end (read as it is, by a reader) has no ends, holds or lifetimes.
std::string for_version(const char *sql, int version)
{
	std::string q = sql;
	if (version >= 5)
		return q;
	// The replacement is purely textual, so a query must write these columns with exactly the
	// prefix l. or p.; an unqualified name would reach an old schema and fail there. No
	// replacement contains the text it replaces, which is what ends the inner loop. With version
	// 4, "FILTER (WHERE l.held)" becomes "FILTER (WHERE false)" and counts 0, and an end becomes a
	// typed NULL that the queries coalesce to 0 or that fails the comparison with now().
	for (auto [from, to] :
	     {std::pair<const char *, const char *>{"l.ends", "NULL::timestamptz"},
	      {"l.held", "false"},
	      {"p.lifetime", "0"},
	      {"p.hold_down", "0"}})
		for (size_t at; (at = q.find(from)) != std::string::npos;)
			q.replace(at, std::strlen(from), to);
	return q;
}

// Run a listing's query (its pool, "" all, as $1) and hand each row to row.
template <typename Row>
int each_row(const char *uri, const char *pool, unsigned bound_ms, const char *sql,
             Row (*make)(const Result &, int), int (*fn)(const Row *, void *), void *ctx, char *err,
             size_t errlen)
{
	if (!fn) {
		put_error(err, errlen, "a listing needs a function to call");
		return -1;
	}
	Db db;
	int version = 0;
	if (!open_listing(db, uri, bound_ms, version, err, errlen))
		return -1;
	Result r;
	try {
		// The whole result is fetched before the first row is handed out, so a query that fails
		// never leaves the caller with part of a listing. A null pool lists all pools, like "".
		r = db.exec(for_version(sql, version).c_str(), {pool ? pool : ""});
	} catch (const DbError &e) {
		put_error(err, errlen, e.what());
		return -1;
	}
	for (int i = 0; i < PQntuples(r.get()); i++) {
		Row row = make(r, i);
		// The row lives only for this call, so fn must copy what it keeps. A result other than 0
		// ends the listing and is returned unchanged, with err not written.
		if (int rc = fn(&row, ctx))
			return rc;
	}
	return 0;
}

// Reads columns by position, so it must change together with the SELECT in
// gwcore_pgstore_each_lease; the same holds for block_row and pool_row and their queries.
gwcore_pgstore_lease_row lease_row(const Result &r, int i)
{
	gwcore_pgstore_lease_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	row.is_static = value(r, i, 3) == "t";
	row.addr = parse_text(value(r, i, 1), row.is_static);
	// The owner is copied by length and not as a string: one that fills the array has no ending
	// zero, so readers must go by owner_len. A longer one is cut to the array's size.
	size_t len = std::min<size_t>(PQgetlength(r.get(), i, 2), sizeof(row.owner));
	std::memcpy(row.owner, PQgetvalue(r.get(), i, 2), len);
	row.owner_len = len;
	copy_text(row.node, sizeof(row.node), value(r, i, 4));
	row.taken_us = std::stoll(value(r, i, 5));
	// 0 stands for a lease without an end, from the query's coalesce.
	row.ends_us = std::stoll(value(r, i, 6));
	row.held = value(r, i, 7) == "t";
	return row;
}

// The addresses of block idx of a pool stored as prefix in blocks of
// block_len.
in46_prefix stored_block(const std::string &prefix, unsigned block_len, uint32_t idx)
{
	Space sp;
	std::string why;
	// A stored prefix that does not parse gives an empty prefix, and the row is still listed.
	if (!parse_space(prefix.c_str(), block_len, sp, why))
		return in46_prefix{};
	return block_prefix(sp, idx);
}

gwcore_pgstore_block_row block_row(const Result &r, int i)
{
	gwcore_pgstore_block_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	row.idx = static_cast<uint32_t>(std::stoul(value(r, i, 1)));
	copy_text(row.node, sizeof(row.node), value(r, i, 2));
	std::string state = value(r, i, 3);
	row.state = state == "live"      ? GWCORE_PGSTORE_BLOCK_LIVE
	            : state == "expired" ? GWCORE_PGSTORE_BLOCK_EXPIRED
	                                 : GWCORE_PGSTORE_BLOCK_FREE;
	row.leases = std::stoull(value(r, i, 4));
	row.prefix = stored_block(value(r, i, 5), static_cast<unsigned>(std::stoul(value(r, i, 6))),
	                          row.idx);
	return row;
}

gwcore_pgstore_pool_row pool_row(const Result &r, int i)
{
	gwcore_pgstore_pool_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	std::string prefix = value(r, i, 1);
	copy_text(row.prefix, sizeof(row.prefix), prefix);
	row.family = prefix.find(':') == std::string::npos ? 4 : 6;
	copy_text(row.static_prefix, sizeof(row.static_prefix), value(r, i, 2));
	row.block_len = static_cast<unsigned>(std::stoul(value(r, i, 3)));
	row.blocks = static_cast<uint32_t>(std::stoul(value(r, i, 4)));
	row.blocks_owned = static_cast<uint32_t>(std::stoul(value(r, i, 5)));
	// Both counts leave out held rows but include expired leases not yet reclaimed. Ten dynamic
	// leases, three of them past their end, and two held rows give dynamic_leases 10, expired 3
	// and held 2.
	row.dynamic_leases = std::stoull(value(r, i, 6));
	row.static_leases = std::stoull(value(r, i, 7));
	// Oldest and newest are 0 when the pool has no lease outside a hold.
	row.oldest_taken_us = std::stoll(value(r, i, 8));
	row.newest_taken_us = std::stoll(value(r, i, 9));
	row.nodes_live = static_cast<uint32_t>(std::stoul(value(r, i, 10)));
	row.lifetime_s = static_cast<uint32_t>(std::stoul(value(r, i, 11)));
	row.hold_down_s = static_cast<uint32_t>(std::stoul(value(r, i, 12)));
	row.held = std::stoull(value(r, i, 13));
	row.expired = std::stoull(value(r, i, 14));
	return row;
}

} // namespace

extern "C" int gwcore_pgstore_each_lease(const char *uri, const char *pool,
                                         unsigned request_timeout_ms, gwcore_pgstore_lease_fn fn,
                                         void *ctx, char *err, size_t errlen)
{
	return each_row(uri, pool, request_timeout_ms,
	                "SELECT l.pool, l.addr, l.owner, l.static, coalesce(l.node, ''), "
	                "(extract(epoch FROM l.taken) * 1000000)::bigint, coalesce((extract(epoch "
	                "FROM l.ends) * 1000000)::bigint, 0), l.held FROM gwlease_leases l WHERE "
	                "$1 = '' OR l.pool = $1 ORDER BY l.pool, l.addr::inet",
	                lease_row, fn, ctx, err, errlen);
}

extern "C" int gwcore_pgstore_each_block(const char *uri, const char *pool,
                                         unsigned request_timeout_ms, gwcore_pgstore_block_fn fn,
                                         void *ctx, char *err, size_t errlen)
{
	// A block is live only while its owner's row carries the block's generation and has not
	// expired. A node registered again under a new generation, or an owner without a node row
	// (NULL from the LEFT JOIN), makes it expired. Unowned blocks are listed only while lease rows
	// remain in them.
	return each_row(
	        uri, pool, request_timeout_ms,
	        "SELECT b.pool, b.idx, coalesce(b.owner, ''), CASE WHEN b.owner IS NULL THEN "
	        "'free' WHEN n.generation = b.generation AND n.expires > clock_timestamp() THEN "
	        "'live' ELSE 'expired' END, (SELECT count(*) FROM gwlease_leases l WHERE l.pool = "
	        "b.pool AND l.block = b.idx), p.prefix, p.block_len FROM gwlease_blocks b JOIN "
	        "gwlease_pools p ON p.pool = b.pool LEFT JOIN gwlease_nodes n ON n.pool = b.pool "
	        "AND n.node = b.owner WHERE ($1 = '' OR b.pool = $1) AND (b.owner IS NOT NULL OR "
	        "EXISTS (SELECT 1 FROM gwlease_leases l WHERE l.pool = b.pool AND l.block = "
	        "b.idx)) ORDER BY b.pool, b.idx",
	        block_row, fn, ctx, err, errlen);
}

extern "C" int gwcore_pgstore_each_pool(const char *uri, const char *pool,
                                        unsigned request_timeout_ms, gwcore_pgstore_pool_fn fn,
                                        void *ctx, char *err, size_t errlen)
{
	// The lateral subquery aggregates without GROUP BY, so it yields one row even for a pool
	// without leases, which is then listed with zeros. Inside it l is the lease table, outside it
	// the subquery's result. Blocks count as owned by having an owner, even one whose ownership
	// has run out.
	return each_row(
	        uri, pool, request_timeout_ms,
	        "SELECT p.pool, p.prefix, p.static_prefix, p.block_len, p.blocks, (SELECT "
	        "count(*) FROM gwlease_blocks b WHERE b.pool = p.pool AND b.owner IS NOT NULL), "
	        "l.dynamic, l.static, l.oldest, l.newest, (SELECT count(*) FROM gwlease_nodes n "
	        "WHERE n.pool = p.pool AND n.expires > clock_timestamp()), p.lifetime, "
	        "p.hold_down, l.nheld, l.nexpired FROM gwlease_pools p CROSS JOIN LATERAL (SELECT "
	        "count(*) FILTER (WHERE NOT static AND NOT l.held) AS dynamic, count(*) FILTER "
	        "(WHERE static AND NOT l.held) AS static, coalesce((extract(epoch FROM min(taken) "
	        "FILTER (WHERE NOT l.held)) * 1000000)::bigint, 0) AS oldest, "
	        "coalesce((extract(epoch FROM max(taken) FILTER (WHERE NOT l.held)) * "
	        "1000000)::bigint, 0) AS newest, count(*) FILTER (WHERE l.held) AS nheld, count(*) "
	        "FILTER (WHERE NOT l.held AND l.ends <= now()) AS nexpired FROM gwlease_leases l "
	        "WHERE l.pool = p.pool) l WHERE $1 = '' OR p.pool = $1 ORDER BY p.pool",
	        pool_row, fn, ctx, err, errlen);
}

extern "C" int gwcore_pgstore_server_clock(const char *uri, unsigned request_timeout_ms,
                                           int64_t *out, char *err, size_t errlen)
{
	if (!out) {
		put_error(err, errlen, "no place for the clock");
		return -1;
	}
	Db db;
	int version = 0;
	// Goes through the listing's checks, so the clock is read only from a database that holds a
	// lease store of a known version; the version itself is not needed here.
	if (!open_listing(db, uri, request_timeout_ms, version, err, errlen))
		return -1;
	try {
		// clock_timestamp() is the time at which the server evaluates it, in microseconds since
		// the epoch; out is written only when the query succeeded.
		Result r =
		        db.exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint");
		*out = std::stoll(value(r, 0, 0));
	} catch (const DbError &e) {
		put_error(err, errlen, e.what());
		return -1;
	}
	return 0;
}
