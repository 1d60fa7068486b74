// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite backend's change log and snapshots: a pool's leases read back
// as the snapshot's generation overlaid with the log after it, and the log
// folded into a new generation a slice at a time.
//
// A pass writes the pool's records from the store's memory, position after
// position, into chunks of a new generation, each slice inside the commit of
// a later transaction (so memory is what the file holds once it commits).
// It starts at the transaction numbered start_seq: every chunk it writes
// holds the state of its positions at some moment after start_seq, and
// every change after start_seq is in the log. So once the last position is
// written, the new generation overlaid with the log rows after start_seq is
// the pool's state: a record the log names is the log's last word on it
// (even if it moved between positions during the pass and so sits in two
// chunks); any other has not changed since start_seq and sits in exactly
// one chunk. Then the older generation and the log rows up to start_seq
// are deleted, a few at a time.
//
// Work is paced by the changes: each change earns its pool three units
// (credit_per_change), a lease written into a chunk costs one, and so do 32
// positions walked. A pass over L leases thus ends within about L/3 changes,
// and the log holds at most about twice that many (the changes of the pass
// and of the one before it, which the pass folds). A commit does work only once its pool earned
// min_units, and never more than max_units: the bound on what the
// compaction adds to one change's commit.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "sqlite_backend.h"
#include "sqlite_log.h"

namespace gwcore::lease_detail
{
namespace
{

constexpr uint64_t unit_positions = 32;
constexpr uint64_t min_units = 512, max_units = 16384;
// gwcore_lease_compact()'s work per transaction.
constexpr uint64_t compact_units = 65536;
// What deleting costs: a step of log rows, and a chunk of n leases (its
// overflow pages read to be freed: half as much as writing them, and at
// least 64), so that a commit frees at most about twice what it may write.
constexpr uint64_t log_delete_units = 256;
uint64_t delete_units(uint64_t leases)
{
	return std::max<uint64_t>(64, leases / 2);
}
constexpr int64_t log_rows_per_step = 64;
// Positions a visit of the source covers.
constexpr uint64_t visit_span = 1024;

// The log's last word on each owner it names: its records kept as views
// into the log's bodies (held here), found through an open-addressing table
// of their indexes, so that a log of a million changes is read without an
// allocation per record.
class overlay
{
      public:
	// A body to read records from; it stays where it is until the end.
	const std::string &keep(const void *data, size_t len)
	{
		return bodies_.emplace_back(static_cast<const char *>(data), len);
	}
	void add(const record_view &r)
	{
		if ((recs_.size() + 1) * 2 > slots_.size())
			grow();
		uint32_t *slot = find_slot(r.owner);
		if (*slot)
			recs_[*slot - 1] = r;
		else
			recs_.push_back(r), *slot = static_cast<uint32_t>(recs_.size());
	}
	bool names(std::string_view owner) const
	{
		return !recs_.empty() && *const_cast<overlay *>(this)->find_slot(owner) != 0;
	}
	// Each owner's last record, in no particular order.
	template <class Fn> int each(Fn fn) const
	{
		for (const record_view &r : recs_)
			if (int rc = fn(r); rc != 0)
				return rc;
		return 0;
	}

      private:
	uint32_t *find_slot(std::string_view owner)
	{
		size_t mask = slots_.size() - 1;
		for (size_t i = std::hash<std::string_view>{}(owner)&mask;; i = (i + 1) & mask)
			if (!slots_[i] || recs_[slots_[i] - 1].owner == owner)
				return &slots_[i];
	}
	void grow()
	{
		std::vector<uint32_t> old = std::move(slots_);
		slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
		for (uint32_t idx : old)
			if (idx)
				*find_slot(recs_[idx - 1].owner) = idx;
	}
	std::deque<std::string> bodies_;
	std::vector<record_view> recs_;
	std::vector<uint32_t> slots_;
};

} // namespace

int sqlite_backend::put_chunk(int64_t pool_id, int64_t gen, uint64_t chunk, const std::string &body)
{
	sqlite3_stmt *s = chunk_ins_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_int64(s, 2, gen);
	sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(chunk));
	sqlite3_bind_blob(s, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
	int rc = step_done(s, "writing the snapshot");
	sqlite3_clear_bindings(s);
	return rc;
}

int sqlite_backend::put_snapshot(int64_t pool_id, int64_t gen, uint64_t through, uint64_t chunks,
                                 uint64_t leases)
{
	sqlite3_stmt *s = snap_put_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_int64(s, 2, gen);
	sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(through));
	sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(chunks));
	sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(leases));
	return step_done(s, "recording the snapshot");
}

namespace
{

// Run a query with ?1 the pool and ?2 (when given) a number; fn per row.
int each_row(sqlite3 *db, const char *sql, int64_t pool_id, int64_t arg,
             const std::function<int(sqlite3_stmt *)> &fn)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return rc;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_int64(s, 2, arg);
	int result = 0;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW)
		if ((result = fn(s)) != 0)
			break;
	sqlite3_finalize(s);
	return result ? result : rc == SQLITE_DONE ? 0 : rc;
}

std::string pool_tag(int64_t pool_id)
{
	return "pool " + std::to_string(pool_id);
}

} // namespace

// The pool's leases: its snapshot's generation overlaid with the log after
// it; pl gets what the writer keeps of both. Damage (a body that does not
// read back, a chunk missing, a count that does not add up) is refused.
int sqlite_backend::fold_read(int64_t pool_id, pool_log &pl,
                              const std::function<int(const stored_lease &)> &fn)
{
	std::string why;
	int damaged = 0;
	auto damage = [&](const std::string &what) {
		err_ = "lease store damaged: " + what;
		damaged = GWCORE_LEASE_EFORMAT;
		return damaged;
	};
	int rc = each_row(db_,
	                  "SELECT gen, through_seq, chunks, leases FROM lease_snapshots"
	                  " WHERE pool = ?1",
	                  pool_id, 0, [&](sqlite3_stmt *s) {
		                  pl.gen = sqlite3_column_int64(s, 0);
		                  pl.through = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
		                  pl.chunks = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
		                  pl.leases = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
		                  return 0;
	                  });
	// The log after the snapshot, each owner's last word.
	overlay last;
	if (rc == 0)
		rc = each_row(db_,
		              "SELECT seq, body FROM lease_log WHERE pool = ?1 AND seq > ?2"
		              " ORDER BY seq",
		              pool_id, static_cast<int64_t>(pl.through), [&](sqlite3_stmt *s) {
			              int64_t seq = sqlite3_column_int64(s, 0);
			              const std::string &body = last.keep(
			                      sqlite3_column_blob(s, 1),
			                      static_cast<size_t>(sqlite3_column_bytes(s, 1)));
			              int r = read_body(
			                      body.data(), body.size(),
			                      [&](const record_view &v) {
				                      last.add(v);
				                      ++pl.log_changes;
				                      return 0;
			                      },
			                      why);
			              return r ? damage("the change log of " + pool_tag(pool_id) +
			                                " at " + std::to_string(seq) + ": " + why)
			                       : 0;
		              });
	if (rc == 0)
		rc = each_row(db_, "SELECT 1 FROM lease_log WHERE pool = ?1 AND seq <= ?2 LIMIT 1",
		              pool_id, static_cast<int64_t>(pl.through), [&](sqlite3_stmt *) {
			              pl.old_log = true;
			              return 0;
		              });
	// Generations other than the snapshot's: a pass that did not end, or
	// one whose rows were not all deleted yet.
	int64_t top = pl.gen;
	if (rc == 0)
		rc = each_row(db_,
		              "SELECT gen, max(chunk) + 1, avg(length(body)) FROM lease_chunks"
		              " WHERE pool = ?1 AND gen <> ?2 GROUP BY gen",
		              pool_id, pl.gen, [&](sqlite3_stmt *s) {
			              int64_t g = sqlite3_column_int64(s, 0);
			              uint64_t n =
			                      static_cast<uint64_t>(sqlite3_column_int64(s, 1));
			              auto bytes =
			                      static_cast<uint64_t>(sqlite3_column_double(s, 2));
			              pl.old_gens.push_back({g, 0, n, delete_units(bytes / 40)});
			              top = std::max(top, g);
			              return 0;
		              });
	pl.next_gen = top + 1;
	uint64_t chunk = 0, leases = 0;
	stored_lease one;
	if (rc == 0)
		rc = each_row(
		        db_,
		        "SELECT chunk, body FROM lease_chunks WHERE pool = ?1 AND gen = ?2"
		        " ORDER BY chunk",
		        pool_id, pl.gen, [&](sqlite3_stmt *s) {
			        uint64_t at = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
			        if (at != chunk)
				        return damage("chunk " + std::to_string(chunk) +
				                      " of the snapshot of " + pool_tag(pool_id) +
				                      " is missing");
			        ++chunk;
			        int r = read_body(
			                sqlite3_column_blob(s, 1),
			                static_cast<size_t>(sqlite3_column_bytes(s, 1)),
			                [&](const record_view &v) {
				                if (!v.put)
					                return damage("an erase in chunk " +
					                              std::to_string(at) + " of " +
					                              pool_tag(pool_id));
				                ++leases;
				                if (last.names(v.owner))
					                return 0;
				                v.to(one);
				                return fn(one);
			                },
			                why);
			        if (r != 0 && !damaged && r == GWCORE_LEASE_EFORMAT && !why.empty())
				        return damage("chunk " + std::to_string(at) +
				                      " of the snapshot of " + pool_tag(pool_id) +
				                      ": " + why);
			        return r;
		        });
	if (rc == 0 && (chunk != pl.chunks || leases != pl.leases))
		rc = damage("the snapshot of " + pool_tag(pool_id) + " holds " +
		            std::to_string(chunk) + " chunks and " + std::to_string(leases) +
		            " leases, its record says " + std::to_string(pl.chunks) + " and " +
		            std::to_string(pl.leases));
	if (rc == 0)
		rc = last.each([&](const record_view &v) {
			if (!v.put)
				return 0;
			v.to(one);
			return fn(one);
		});
	if (rc > 0)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the leases");
	return rc;
}

// Read inside one read transaction of its own when none is open, so that
// a reader sees one commit's state of the snapshot and the log together.
int sqlite_backend::fold(int64_t pool_id, bool ordered,
                         const std::function<int(const stored_lease &)> &fn)
{
	bool own = sqlite3_get_autocommit(db_);
	// The writer's own changes of the open transaction are read too: its
	// rows written now, numbered as the store said (set_seq()).
	if (!own && !read_only_) {
		if (int rc = write_batch(pool_id); rc != 0)
			return rc;
	}
	if (own && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
		return fail(result_of(sqlite3_errcode(db_), GWCORE_LEASE_EIO),
		            "reading the leases");
	pool_log pl;
	std::vector<stored_lease> rows;
	int rc = fold_read(
	        pool_id, pl,
	        ordered ? std::function<int(const stored_lease &)>([&](const stored_lease &l) {
		        rows.push_back(l);
		        return 0;
	        })
	                : fn);
	if (own)
		sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
	if (rc != 0)
		return rc;
	if (ordered) {
		// As SQLite orders blobs: by their bytes, a shorter first.
		std::sort(rows.begin(), rows.end(),
		          [](const stored_lease &a, const stored_lease &b) {
			          int c = std::memcmp(&a.addr.v6, &b.addr.v6,
			                              std::min(a.addr.len, b.addr.len));
			          return c ? c < 0 : a.addr.len < b.addr.len;
		          });
		for (const stored_lease &l : rows)
			if ((rc = fn(l)) != 0)
				return rc;
	}
	// At attach (the pool not attached yet), the writer keeps what it
	// learnt of the pool's log and snapshot.
	uint64_t positions = 0;
	if (!read_only_ && !ordered && !(source_ && source_->positions(pool_id, positions)))
		logs_[pool_id] = pl, saved_[pool_id] = pl;
	return 0;
}

// Delete some of the rows the last pass left behind: chunks of other
// generations, log rows it holds.
int sqlite_backend::clean(int64_t pool_id, pool_log &pl, uint64_t &units)
{
	while (units && !pl.old_gens.empty()) {
		pool_log::old_gen &g = pl.old_gens.back();
		uint64_t to =
		        std::min(g.end, g.next + std::max<uint64_t>(1, units / g.chunk_units));
		sqlite3_stmt *s = chunk_del_.s;
		sqlite3_bind_int64(s, 1, pool_id);
		sqlite3_bind_int64(s, 2, g.gen);
		sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(g.next));
		sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(to));
		if (int rc = step_done(s, "deleting an old snapshot"); rc != 0)
			return rc;
		units -= std::min(units, (to - g.next) * g.chunk_units);
		pl.cleaned += to - g.next;
		g.next = to;
		if (to == g.end)
			pl.old_gens.pop_back();
	}
	if (!units || !pl.old_log)
		return 0;
	// The rows up to the log_rows_per_step-th, or all that are left.
	uint64_t upto = pl.through;
	bool rest = true;
	sqlite3_stmt *q = log_nth_.s;
	sqlite3_bind_int64(q, 1, pool_id);
	sqlite3_bind_int64(q, 2, static_cast<sqlite3_int64>(pl.through));
	sqlite3_bind_int64(q, 3, log_rows_per_step - 1);
	int rc = sqlite3_step(q);
	if (rc == SQLITE_ROW)
		upto = static_cast<uint64_t>(sqlite3_column_int64(q, 0)), rest = false;
	sqlite3_reset(q);
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the change log");
	// The last number given may be in a row about to go.
	if (meta_seq_ < pending_seq_) {
		sqlite3_bind_int64(seq_.s, 1, static_cast<sqlite3_int64>(pending_seq_));
		if ((rc = step_done(seq_.s, "recording the sequence number")) != 0)
			return rc;
		meta_seq_ = pending_seq_;
	}
	sqlite3_stmt *s = log_del_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(upto));
	if ((rc = step_done(s, "deleting folded changes")) != 0)
		return rc;
	units -= std::min(units, log_delete_units);
	pl.cleaned += static_cast<uint64_t>(sqlite3_changes(db_));
	if (rest)
		pl.old_log = false;
	return 0;
}

// Write the next slice of the pass; at its last position, make its
// generation the snapshot.
int sqlite_backend::slice(int64_t pool_id, pool_log &pl, uint64_t &units)
{
	uint64_t total = 0;
	source_->positions(pool_id, total);
	record_writer w;
	while (units && pl.cursor < total) {
		uint64_t to = std::min(total, pl.cursor + visit_span);
		uint64_t n = source_->visit(pool_id, pl.cursor, to,
		                            [&](const lease_ref &l) { w.put(l); });
		uint64_t cost = (to - pl.cursor + unit_positions - 1) / unit_positions + n;
		units -= std::min(units, cost);
		pl.cursor = to;
	}
	int rc = 0;
	if (w.count()) {
		rc = put_chunk(pool_id, pl.next_gen, pl.pass_chunks, w.finish());
		if (rc != 0)
			return rc;
		++pl.pass_chunks;
		pl.pass_leases += w.count();
	}
	if (pl.cursor < total)
		return 0;
	if ((rc = put_snapshot(pool_id, pl.next_gen, pl.start_seq, pl.pass_chunks,
	                       pl.pass_leases)) != 0)
		return rc;
	if (pl.gen > 0 && pl.chunks > 0)
		pl.old_gens.push_back({pl.gen, 0, pl.chunks, delete_units(pl.leases / pl.chunks)});
	pl.old_log = true;
	pl.gen = pl.next_gen++;
	pl.through = pl.start_seq;
	pl.chunks = pl.pass_chunks;
	pl.leases = pl.pass_leases;
	pl.log_changes -= std::min(pl.log_changes, pl.changes_at_start);
	pl.active = false;
	++pl.passes;
	return 0;
}

// The compaction's share of a commit for one pool (sqlite_backend::commit()),
// or, forced, a transaction's worth of gwcore_lease_compact().
int sqlite_backend::step(int64_t pool_id, pool_log &pl, bool force)
{
	uint64_t total = 0;
	if (!source_ || !source_->positions(pool_id, total))
		return 0;
	if (!force && pl.credit < min_units)
		return 0;
	uint64_t budget = force ? compact_units : std::min(pl.credit, max_units);
	uint64_t units = budget;
	int rc = clean(pool_id, pl, units);
	if (rc == 0 && !pl.active && pl.log_changes > 0 && units) {
		pl.active = true;
		pl.start_seq = pending_seq_;
		pl.changes_at_start = pl.log_changes;
		pl.cursor = pl.pass_chunks = pl.pass_leases = 0;
	}
	if (rc == 0 && pl.active && units)
		rc = slice(pool_id, pl, units);
	pl.credit -= std::min(pl.credit, budget - units);
	pl.credit = std::min(pl.credit, max_units);
	return rc;
}

int sqlite_backend::compact_all(bool shrink)
{
	int rc = 0;
	for (auto it = logs_.begin(); rc == 0 && it != logs_.end(); ++it) {
		uint64_t total = 0;
		if (!source_ || !source_->positions(it->first, total))
			continue;
		// A pass over what the log holds now (no change comes meanwhile, so
		// it holds nothing once the pass ends), and the rows it leaves.
		pool_log &pl = it->second;
		// Each transaction does compact_units of work: the rounds are bounded
		// by the pass, the old generations and the log rows, as long as each
		// one moves on (a round that did not is an error, never a loop).
		while (pl.log_changes > 0 || pl.active || !pl.old_gens.empty() || pl.old_log) {
			auto where = [&pl] {
				return std::make_tuple(pl.active, pl.cursor, pl.gen, pl.cleaned,
				                       pl.old_log, pl.log_changes);
			};
			auto was = where();
			if ((rc = begin()) != 0)
				break;
			rc = step(it->first, pl, true);
			if (rc == 0)
				rc = step_done(commit_.s, "committing");
			if (rc != 0)
				break;
			saved_ = logs_, saved_meta_ = meta_seq_;
			if (where() == was) {
				err_ = "compacting pool " + std::to_string(it->first) +
				       ": no progress";
				return GWCORE_LEASE_EIO;
			}
		}
	}
	// The store's caller undoes a failed transaction (rollback()). Pages the
	// old generations and the log left free are given back to the file
	// system when they are a quarter of the file or more: the file is
	// written anew (VACUUM, crash-safe through the write-ahead log).
	int64_t pages = 0, free_pages = 0;
	if (rc == 0 && shrink)
		rc = each_row(db_,
		              "SELECT (SELECT page_count FROM pragma_page_count),"
		              " (SELECT freelist_count FROM pragma_freelist_count)",
		              0, 0, [&](sqlite3_stmt *s) {
			              pages = sqlite3_column_int64(s, 0);
			              free_pages = sqlite3_column_int64(s, 1);
			              return 0;
		              });
	if (rc == 0 && shrink && free_pages * 4 >= pages && free_pages > 0 &&
	    sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
		rc = fail(result_of(sqlite3_errcode(db_), GWCORE_LEASE_EIO),
		          "writing the file anew");
	if (rc == 0 && sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
	                            nullptr) != SQLITE_OK)
		rc = fail(result_of(sqlite3_errcode(db_), GWCORE_LEASE_EIO), "checkpointing");
	if (rc > 0)
		rc = fail(result_of(rc, GWCORE_LEASE_EIO), "reading the page counts");
	return rc;
}

uint64_t sqlite_backend::leases_hint(int64_t pool_id)
{
	uint64_t n = 0;
	if (version_ >= 4)
		each_row(db_, "SELECT leases FROM lease_snapshots WHERE pool = ?1", pool_id, 0,
		         [&](sqlite3_stmt *s) {
			         n = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
			         return 0;
		         });
	return n;
}

log_figures sqlite_backend::figures() const
{
	log_figures f;
	for (const auto &[pool_id, pl] : logs_) {
		f.log_changes += pl.log_changes;
		f.compactions += pl.passes;
	}
	return f;
}

} // namespace gwcore::lease_detail
