// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Leases that end, on the database's clock: every end is written as now()
// plus an interval and a lease is expired when its end is not after now(),
// both in SQL, so that the nodes' own clocks never decide. A node bounds
// the pool's leases by its lifetime when it opens, reclaims expired leases
// and ended holds of the blocks it owns in slices fenced by its generation
// (a row goes in exactly one transaction: what a DELETE returns is what was
// reclaimed), and frees their members only once that transaction
// committed.
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "pg_engine.h"

using namespace gwpg;

namespace
{

std::string secs(unsigned s)
{
	return std::to_string(s);
}

// The rows this node reclaims: those of the blocks its generation owns at
// the database, and those of the static range outside every block, which
// no node owns (a row is deleted by one transaction however many try).
constexpr const char *mine = "(l.block IN (SELECT idx FROM gwlease_blocks WHERE pool = $1 AND "
                             "owner = $2 AND generation = $3::bigint) OR l.block IS NULL)";

int64_t realtime_us()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

std::vector<std::string> gwpg::write_rows(Db &db, const std::string &pool, const std::string &node,
                                          unsigned lifetime_s, unsigned hold_down_s,
                                          const std::vector<RowUpdate> &rows)
{
	if (rows.empty())
		return {};
	queue_rows(db, pool, node, lifetime_s, hold_down_s, rows);
	return rows_written(db.sync().front());
}

void gwpg::queue_rows(Db &db, const std::string &pool, const std::string &node, unsigned lifetime_s,
                      unsigned hold_down_s, const std::vector<RowUpdate> &rows)
{
	std::vector<std::string> o, a;
	std::vector<bool> h, fresh;
	for (const RowUpdate &u : rows) {
		o.push_back(u.owner);
		a.push_back(u.addr);
		h.push_back(u.how == RowWrite::hold);
		fresh.push_back(u.how == RowWrite::revive);
	}
	db.queue(
	        "UPDATE gwlease_leases l SET held = u.h, ends = CASE WHEN u.h THEN now() + "
	        "make_interval(secs => $6::int) WHEN $5::int > 0 THEN now() + make_interval(secs "
	        "=> $5::int) END, taken = CASE WHEN u.f THEN now() ELSE l.taken END, node = CASE "
	        "WHEN u.f THEN $2 ELSE l.node END FROM unnest($3::text[], $4::text[], $7::bool[], "
	        "$8::bool[]) AS u(o, a, h, f) WHERE l.pool = $1 AND l.owner = u.o AND l.addr = u.a "
	        "RETURNING l.owner",
	        {pool, node, text_array(o), text_array(a), secs(lifetime_s), secs(hold_down_s),
	         bool_array(h), bool_array(fresh)});
}

std::vector<std::string> gwpg::rows_written(const Result &r)
{
	std::vector<std::string> done;
	for (int i = 0; i < PQntuples(r.get()); i++)
		done.push_back(value(r, i, 0));
	return done;
}

// At open, once registered: the pool's leases bounded by this node's
// lifetime (none without an end, none ending later than now + lifetime), or,
// without one, none ending; its holds bounded by the hold-down, or ended
// without one. Fenced: written only while the node's generation is current.
// "Now" is the time each row is looked at (clock_timestamp()), not the
// transaction's start (now()): a renewal another node commits while this
// update waits for the row is re-checked against a later now, so an end
// it just moved is never cut back to before it.
void gwcore_pgstore::bound_leases()
{
	db.exec("BEGIN");
	try {
		if (!lock_mine())
			throw DbError("ownership expired at the database", false);
		if (lifetime_s)
			db.exec("UPDATE gwlease_leases SET ends = clock_timestamp() + "
			        "make_interval(secs => $2::int) WHERE pool = $1 AND NOT held AND "
			        "(ends "
			        "IS NULL OR ends > clock_timestamp() + make_interval(secs => "
			        "$2::int))",
			        {pool, secs(lifetime_s)});
		else
			db.exec("UPDATE gwlease_leases SET ends = NULL WHERE pool = $1 AND NOT "
			        "held "
			        "AND ends IS NOT NULL",
			        {pool});
		bound_holds();
		db.commit();
	} catch (...) {
		db.rollback();
		throw;
	}
}

// Holds bounded by this node's hold-down, or, without one, ended: their
// rows deleted, and the blocks they were in told to look (their owners'
// members come free); this node builds its own blocks after.
void gwcore_pgstore::bound_holds()
{
	if (hold_down_s) {
		db.exec("UPDATE gwlease_leases SET ends = clock_timestamp() + make_interval(secs "
		        "=> "
		        "$2::int) WHERE pool = $1 AND held AND ends > clock_timestamp() + "
		        "make_interval(secs => $2::int)",
		        {pool, secs(hold_down_s)});
		return;
	}
	Result r = db.exec("DELETE FROM gwlease_leases WHERE pool = $1 AND held RETURNING block",
	                   {pool});
	std::set<long long> touched;
	for (int i = 0; i < PQntuples(r.get()); i++)
		if (!isnull(r, i, 0))
			touched.insert(std::stoll(value(r, i, 0)));
	if (!touched.empty())
		db.exec("UPDATE gwlease_blocks SET changes = changes + 1 WHERE pool = $1 AND idx = "
		        "ANY($2::int[])",
		        {pool, int_array(std::vector<long long>(touched.begin(), touched.end()))});
}

// The next reclaim is due in seconds at the latest.
void gwcore_pgstore::reclaim_due_in(unsigned seconds)
{
	next_reclaim = std::min(next_reclaim, Clock::now() + std::chrono::seconds(seconds));
}

// One slice in one transaction (the caller's deadline): expired leases
// first (deleted, or held for their owner with a hold-down), then ended
// holds (deleted). Members of this node's blocks freed by it go back to
// their pools after the commit; a row of the static range inside another
// node's block has that block's change counter raised, so that its owner
// looks.
void gwcore_pgstore::reclaim_slice(uint64_t &reclaimed, bool &more)
{
	reclaimed = 0;
	more = false;
	auto due = [](const char *cond) {
		return std::string("(SELECT l.addr FROM gwlease_leases l WHERE l.pool = $1 AND ") +
		       mine + " AND l.ends <= now() AND " + cond +
		       " ORDER BY l.ends LIMIT $4::int FOR UPDATE OF l SKIP LOCKED) d WHERE x.pool "
		       "= $1 AND x.addr = d.addr AND x.ends <= now() AND ";
	};
	std::string expire = hold_down_s
	                             ? "UPDATE gwlease_leases x SET held = true, ends = now() + "
	                               "make_interval(secs => $5::int) FROM " +
	                                       due("NOT l.held") +
	                                       "NOT x.held RETURNING x.addr, x.block, false"
	                             : "DELETE FROM gwlease_leases x USING " + due("NOT l.held") +
	                                       "NOT x.held RETURNING x.addr, x.block, true";
	std::string holds = "DELETE FROM gwlease_leases x USING " + due("l.held") +
	                    "x.held RETURNING x.addr, x.block, true";
	std::vector<std::string> p{pool, node, std::to_string(gen),
	                           std::to_string(GWCORE_PGSTORE_RECLAIM_SLICE)};
	db.exec("BEGIN");
	std::vector<in46_addr> freed;
	std::set<long long> others;
	uint64_t n_expired = 0, n_holds = 0;
	try {
		if (!lock_mine())
			throw DbError("ownership expired at the database", false);
		for (int step = 0; step < 2; step++) {
			std::vector<std::string> args = p;
			if (step == 0 && hold_down_s)
				args.push_back(secs(hold_down_s));
			Result r = db.exec((step == 0 ? expire : holds).c_str(), args);
			int rows = PQntuples(r.get());
			(step == 0 ? n_expired : n_holds) += rows;
			for (int i = 0; i < rows; i++)
				if (value(r, i, 2) == "t")
					note_freed(r, i, freed, others);
			p[3] = std::to_string(GWCORE_PGSTORE_RECLAIM_SLICE - n_expired);
		}
		if (!others.empty())
			db.exec("UPDATE gwlease_blocks SET changes = changes + 1 WHERE pool = $1 "
			        "AND "
			        "idx = ANY($2::int[])",
			        {pool,
			         int_array(std::vector<long long>(others.begin(), others.end()))});
		db.commit();
	} catch (...) {
		db.rollback();
		// Whether the slice committed is not known: the blocks are built
		// again from the database before the next request.
		drop_blocks();
		throw;
	}
	for (const in46_addr &a : freed)
		release_member(blocks[block_of(sp, position_of(sp, a))], a);
	reclaimed = n_expired;
	more = n_expired + n_holds >= GWCORE_PGSTORE_RECLAIM_SLICE;
	st.reclaimed += n_expired;
	st.holds_ended += n_holds;
}

// A deleted row's member: freed in this node's block after the commit, or,
// for a static row inside another node's block, that block told to look.
void gwcore_pgstore::note_freed(const Result &r, int i, std::vector<in46_addr> &freed,
                                std::set<long long> &others) const
{
	in46_addr a = parse_text(value(r, i, 0), false);
	if (a.len == 16)
		return; // a static IPv6 address: outside every block
	uint64_t pos = position_of(sp, a);
	if (!within_space(sp, pos))
		return;
	uint32_t blk = block_of(sp, pos);
	if (blocks.count(blk))
		freed.push_back(a);
	else if (isnull(r, i, 1))
		others.insert(blk);
}

// The pool as the database's clock sees it (held, expired, the oldest
// lease), the server's clock against this host's, and when the next end
// this node reclaims is due.
void gwcore_pgstore::read_pool_state()
{
	int64_t before = realtime_us();
	Result r = db.exec(
	        (std::string("SELECT count(*) FILTER (WHERE held), count(*) FILTER (WHERE NOT held "
	                     "AND ends <= now()), coalesce((extract(epoch FROM min(taken) FILTER "
	                     "(WHERE NOT held)) * 1000000)::bigint, 0), (extract(epoch FROM "
	                     "clock_timestamp()) * 1000000)::bigint, (SELECT ceil(extract(epoch "
	                     "FROM min(l.ends) - clock_timestamp()) * 1000) FROM gwlease_leases l "
	                     "WHERE l.pool = $1 AND l.ends IS NOT NULL AND ") +
	         mine + ") FROM gwlease_leases WHERE pool = $1")
	                .c_str(),
	        {pool, node, std::to_string(gen)});
	int64_t after = realtime_us();
	st.held = std::stoull(value(r, 0, 0));
	st.expired = std::stoull(value(r, 0, 1));
	st.oldest_us = std::stoll(value(r, 0, 2));
	st.clock_offset_us = std::stoll(value(r, 0, 3)) - (before + after) / 2;
	if (isnull(r, 0, 4)) {
		next_reclaim = Clock::time_point::max();
		return;
	}
	// An end already passed that the slice left (a row another
	// transaction held) is tried again shortly, not at once.
	long long ms = std::stoll(value(r, 0, 4));
	ms = ms <= 0 ? 100 : ms + 5;
	next_reclaim = Clock::now() + std::chrono::milliseconds(ms);
}

// A reclaim slice as a request of its own (gwcore_pgstore_reclaim).
int gwcore_pgstore::reclaim(uint64_t &reclaimed, bool &more)
{
	reclaimed = 0;
	more = false;
	std::string err;
	start_call();
	try {
		if (!ensure_connected(err))
			return -1;
		ensure_owner();
		if (!owns_valid())
			return -1;
		reclaim_slice(reclaimed, more);
		return 0;
	} catch (const DbError &e) {
		db.rollback();
		if (e.expired || !e.lost)
			log_line("node %s: reclaim: %s", node.c_str(), e.what());
		return -1;
	}
}
