// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite backend's statements: the reads at attach and for the
// listings, the writes of a change inside the transaction, and the open
// that hands the backend to the store.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "sqlite_backend.h"

namespace gwcore::lease_detail
{

// The store's result for a SQLite error code met while reading or writing.
int result_of(int sqlite_rc, int otherwise)
{
	// Extended codes carry the primary code in the low byte, so the mask folds the variants
	// together: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. Codes not listed,
	// such as I/O errors and constraint failures, give the caller's otherwise.
	switch (sqlite_rc & 0xff) {
	case SQLITE_NOTADB:
	case SQLITE_CORRUPT:
	case SQLITE_FORMAT:
		return GWCORE_LEASE_EFORMAT;
	case SQLITE_BUSY:
	case SQLITE_LOCKED:
		return GWCORE_LEASE_EBUSY;
	case SQLITE_NOMEM:
		return GWCORE_LEASE_ENOMEM;
	case SQLITE_CANTOPEN:
	case SQLITE_READONLY:
	case SQLITE_PERM:
		return GWCORE_LEASE_EOPEN;
	default:
		return otherwise;
	}
}

int sqlite_backend::fail(int rc, const char *what)
{
	// The text comes from the connection's latest error, so call this before another SQLite call
	// on db_ replaces it.
	err_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
	return rc;
}

int sqlite_backend::exec(const char *sql, int fail_rc)
{
	// Runs every statement in the string in turn and stops at the first error, which can leave a
	// transaction begun by that string open; create_schema() handles that case.
	int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, fail_rc), sql);
	return 0;
}

int sqlite_backend::prepare(stmt &st, const char *sql)
{
	sqlite3_finalize(st.s);
	st.s = nullptr;
	int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT), "preparing a statement");
	return 0;
}

// The statements that write a snapshot: prepared by the migration, which
// writes one before the rest are, and again with the rest.
int sqlite_backend::prepare_snapshot_statements()
{
	int rc = prepare(chunk_ins_, "INSERT OR REPLACE INTO lease_chunks (pool, gen, chunk, body)"
	                             " VALUES (?1, ?2, ?3, ?4)");
	if (rc == 0)
		rc = prepare(snap_put_, "INSERT OR REPLACE INTO lease_snapshots"
		                        " (pool, gen, through_seq, chunks, leases)"
		                        " VALUES (?1, ?2, ?3, ?4, ?5)");
	return rc;
}

// The statements of a change, prepared once for the connection's life.
int sqlite_backend::prepare_statements()
{
	int rc;
	if ((rc = prepare(log_ins_,
	                  "INSERT INTO lease_log (pool, seq, body) VALUES (?1, ?2, ?3)")) != 0 ||
	    (rc = prepare_snapshot_statements()) != 0 ||
	    (rc = prepare(chunk_del_, "DELETE FROM lease_chunks WHERE pool = ?1 AND gen = ?2"
	                              " AND chunk >= ?3 AND chunk < ?4")) != 0 ||
	    (rc = prepare(log_del_, "DELETE FROM lease_log WHERE pool = ?1 AND seq <= ?2")) != 0 ||
	    (rc = prepare(log_nth_, "SELECT seq FROM lease_log WHERE pool = ?1 AND seq <= ?2"
	                            " ORDER BY seq LIMIT 1 OFFSET ?3")) != 0 ||
	    (rc = prepare(version_q_, "PRAGMA data_version")) != 0 ||
	    (rc = prepare(seq_, "UPDATE store_meta SET last_seq = ?1 WHERE id = 1")) != 0 ||
	    (rc = prepare(begin_, "BEGIN IMMEDIATE")) != 0 ||
	    (rc = prepare(commit_, "COMMIT")) != 0 || (rc = prepare(rollback_, "ROLLBACK")) != 0)
		return rc;
	uint64_t seq = 0;
	if ((rc = last_seq(seq)) != 0)
		return rc;
	pending_seq_ = seq;
	return check_foreign();
}

int sqlite_backend::step_done(sqlite3_stmt *s, const char *what)
{
	int rc = sqlite3_step(s);
	// The reset comes before rc is examined, so that the statement is ready for its next run after
	// a failure too. It does not clear the bindings, which is why the callers bind every parameter
	// again before each step.
	sqlite3_reset(s);
	// The file is already open here, so a code that result_of() turns into EOPEN is reported as
	// EIO: SQLITE_READONLY during an insert gives EIO, while SQLITE_BUSY still gives EBUSY.
	if (rc != SQLITE_DONE)
		return fail(result_of(rc, GWCORE_LEASE_EIO) == GWCORE_LEASE_EOPEN
		                    ? GWCORE_LEASE_EIO
		                    : result_of(rc, GWCORE_LEASE_EIO),
		            what);
	return 0;
}

// The highest number given: store_meta's, or a later one the change log
// holds (a transaction with changes records its number only there).
int sqlite_backend::last_seq(uint64_t &seq)
{
	sqlite3_stmt *s = nullptr;
	const char *sql = version_ >= 4 ? "SELECT max(last_seq, coalesce((SELECT max(seq) FROM"
	                                  " lease_log), 0)), last_seq FROM store_meta WHERE id = 1"
	                                : "SELECT last_seq, last_seq FROM store_meta WHERE id = 1";
	int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(s);
	if (rc != SQLITE_ROW) {
		sqlite3_finalize(s);
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT), "reading the sequence number");
	}
	seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
	meta_seq_ = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
	sqlite3_finalize(s);
	return 0;
}

namespace
{

// The columns of a pool query; the definition's only in a file of version 3.
const char *const pool_columns_v3 =
        "SELECT p.id, p.name, p.family, p.config, d.definition, d.keep_unrestorable,"
        " d.lifetime_s, d.hold_down_s FROM pools p LEFT JOIN pool_defs d ON d.pool = p.id";
const char *const pool_columns_old =
        "SELECT p.id, p.name, p.family, p.config, NULL, 0, 0, 0 FROM pools p";

std::string text_column(sqlite3_stmt *s, int i)
{
	const unsigned char *t = sqlite3_column_text(s, i);
	return t ? reinterpret_cast<const char *>(t) : "";
}

void row_to_pool(sqlite3_stmt *s, stored_pool &p)
{
	p.id = sqlite3_column_int64(s, 0);
	p.name = text_column(s, 1);
	p.family = sqlite3_column_int(s, 2);
	p.config = text_column(s, 3);
	p.definition = text_column(s, 4);
	p.keep_unrestorable = sqlite3_column_int(s, 5);
	p.lifetime_s = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
	p.hold_down_s = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
}

} // namespace

// The pools where says (bound to name when it names ?1), in name order.
int sqlite_backend::read_pools(const char *where, std::string_view name,
                               const std::function<int(const stored_pool &)> &fn)
{
	std::string sql = std::string(version_ >= 3 ? pool_columns_v3 : pool_columns_old) + where +
	                  " ORDER BY p.name";
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the pools");
	if (*where)
		sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
	stored_pool p;
	int result = 0;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
		row_to_pool(s, p);
		if ((result = fn(p)) != 0)
			break;
	}
	if (result == 0 && rc != SQLITE_DONE)
		result = fail(result_of(rc, GWCORE_LEASE_EIO), "reading the pools");
	sqlite3_finalize(s);
	return result;
}

int sqlite_backend::find_pool(std::string_view name, stored_pool &pool, bool &found)
{
	found = false;
	return read_pools(" WHERE p.name = ?1", name, [&](const stored_pool &p) -> int {
		pool = p;
		found = true;
		return 0;
	});
}

int sqlite_backend::each_pool(const std::function<int(const stored_pool &)> &fn)
{
	return read_pools("", {}, fn);
}

namespace
{

// Bind the pool's values by number and run the statement once.
int bind_pool(sqlite3_stmt *s, const stored_pool &pool)
{
	sqlite3_bind_int64(s, 1, pool.id);
	sqlite3_bind_text(s, 2, pool.config.data(), static_cast<int>(pool.config.size()),
	                  SQLITE_STATIC);
	sqlite3_bind_text(s, 3, pool.name.data(), static_cast<int>(pool.name.size()),
	                  SQLITE_STATIC);
	sqlite3_bind_int(s, 4, pool.family);
	sqlite3_bind_text(s, 5, pool.definition.data(), static_cast<int>(pool.definition.size()),
	                  SQLITE_STATIC);
	sqlite3_bind_int(s, 6, pool.keep_unrestorable ? 1 : 0);
	sqlite3_bind_int64(s, 7, pool.lifetime_s);
	sqlite3_bind_int64(s, 8, pool.hold_down_s);
	return 0;
}

} // namespace

int sqlite_backend::put_pool(stored_pool &pool)
{
	const char *sqls[] = {
	        pool.id ? "UPDATE pools SET config = ?2 WHERE id = ?1"
	                : "INSERT INTO pools (name, family, config) VALUES (?3, ?4, ?2)",
	        "INSERT OR REPLACE INTO pool_defs VALUES (?1, ?5, ?6, ?7, ?8)"};
	int rc = 0;
	for (const char *sql : sqls) {
		sqlite3_stmt *s = nullptr;
		if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
			return fail(result_of(sqlite3_errcode(db_), GWCORE_LEASE_EIO),
			            "recording the pool");
		bind_pool(s, pool);
		rc = step_done(s, "recording the pool");
		sqlite3_finalize(s);
		if (rc != 0)
			return rc;
		if (!pool.id)
			pool.id = sqlite3_last_insert_rowid(db_);
	}
	return 0;
}

namespace
{

// One row of a lease query (owner, addr, is_static, taken_us, seq,
// expires_us, held) into a
// record; false when its values break the record's invariants.
bool row_to_lease(sqlite3_stmt *s, stored_lease &l)
{
	int olen = sqlite3_column_bytes(s, 0), alen = sqlite3_column_bytes(s, 1);
	const void *o = sqlite3_column_blob(s, 0), *a = sqlite3_column_blob(s, 1);
	if (olen < 1 || olen > GWCORE_LEASE_OWNER_MAX || !o || !a ||
	    (alen != 4 && alen != 8 && alen != 16))
		return false;
	l.owner.assign(static_cast<const char *>(o), static_cast<size_t>(olen));
	l.addr = in46_addr{};
	l.addr.len = static_cast<uint8_t>(alen);
	std::memcpy(&l.addr.v6, a, static_cast<size_t>(alen));
	l.is_static = sqlite3_column_int(s, 2) != 0;
	l.taken_us = sqlite3_column_int64(s, 3);
	l.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
	l.expires_us = sqlite3_column_int64(s, 5);
	l.held = sqlite3_column_int(s, 6) != 0;
	return l.seq >= 1 && l.expires_us >= 0 && (!l.held || l.expires_us > 0);
}

} // namespace

// The leases of pool_id in the order given ("" for none); a file of an
// earlier version has no ends and no held rows.
int sqlite_backend::read_leases(const char *order, int64_t pool_id,
                                const std::function<int(const stored_lease &)> &fn)
{
	std::string sql = version_ >= 3 ? "SELECT owner, addr, is_static, taken_us, seq,"
	                                  " expires_us, held FROM leases WHERE pool = ?1"
	                                : "SELECT owner, addr, is_static, taken_us, seq, 0, 0"
	                                  " FROM leases WHERE pool = ?1";
	sql += order;
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the leases");
	sqlite3_bind_int64(s, 1, pool_id);
	stored_lease l;
	int result = 0;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
		if (!row_to_lease(s, l)) {
			err_ = "lease store damaged: a lease row out of range";
			result = GWCORE_LEASE_EFORMAT;
			break;
		}
		if ((result = fn(l)) != 0)
			break;
	}
	if (result == 0 && rc != SQLITE_DONE)
		result = fail(result_of(rc, GWCORE_LEASE_EIO), "reading the leases");
	sqlite3_finalize(s);
	return result;
}

int sqlite_backend::load_leases(int64_t pool_id, const std::function<int(const stored_lease &)> &fn)
{
	return version_ >= 4 ? fold(pool_id, false, fn) : read_leases("", pool_id, fn);
}

int sqlite_backend::each_lease(int64_t pool_id, const std::function<int(const stored_lease &)> &fn)
{
	return version_ >= 4 ? fold(pool_id, true, fn) : read_leases(" ORDER BY addr", pool_id, fn);
}

// Another connection committed to the file since this one last looked (the
// sqlite3 shell, say): the store's memory may no longer be what the file
// holds, which the change log cannot tell, so the store writes no more.
int sqlite_backend::check_foreign()
{
	sqlite3_stmt *s = version_q_.s;
	int rc = sqlite3_step(s);
	int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
	sqlite3_reset(s);
	if (rc != SQLITE_ROW)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the data version");
	if (data_version_ >= 0 && v != data_version_) {
		err_ = "the lease store was changed by another client while open";
		return GWCORE_LEASE_EIO;
	}
	data_version_ = v;
	return 0;
}

int sqlite_backend::begin()
{
	int rc = step_done(begin_.s, "beginning a transaction");
	if (rc == 0 && (rc = check_foreign()) != 0)
		step_done(rollback_.s, "rolling back");
	if (rc == 0)
		saved_ = logs_, saved_meta_ = meta_seq_;
	return rc;
}

// A change is the record of what the owner's lease now is (or that it has
// none): written to the change log with the transaction.
int sqlite_backend::insert(int64_t pool_id, const stored_lease &l)
{
	batch_[pool_id].put(l);
	return 0;
}

int sqlite_backend::update(int64_t pool_id, const stored_lease &l)
{
	batch_[pool_id].put(l);
	return 0;
}

int sqlite_backend::erase(int64_t pool_id, std::string_view owner)
{
	batch_[pool_id].erase(owner);
	return 0;
}

int sqlite_backend::set_seq(uint64_t seq)
{
	pending_seq_ = seq;
	return 0;
}

// The open transaction's changes as one log row per pool, keyed by the
// transaction's last number (a later attempt of a commit found busy writes
// only what came since); the number in store_meta when no row carries it.
int sqlite_backend::write_batch(int64_t only)
{
	bool carried = false;
	for (auto &[pool_id, w] : batch_) {
		if (!w.count() || (only && pool_id != only))
			continue;
		sqlite3_stmt *s = log_ins_.s;
		const std::string &body = w.finish();
		sqlite3_bind_int64(s, 1, pool_id);
		sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(pending_seq_));
		sqlite3_bind_blob(s, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
		int rc = step_done(s, "recording a change");
		sqlite3_clear_bindings(s);
		if (rc != 0)
			return rc;
		pool_log &pl = logs_[pool_id];
		pl.log_changes += w.count();
		pl.credit += credit_per_change * uint64_t(w.count());
		w.clear();
		carried = true;
	}
	if (only)
		return 0;
	if (!carried && pending_seq_ > meta_seq_) {
		sqlite3_bind_int64(seq_.s, 1, static_cast<sqlite3_int64>(pending_seq_));
		int rc = step_done(seq_.s, "recording the sequence number");
		if (rc != 0)
			return rc;
		meta_seq_ = pending_seq_;
	}
	return 0;
}

int sqlite_backend::commit()
{
	int rc = write_batch();
	for (auto it = logs_.begin(); rc == 0 && it != logs_.end(); ++it)
		rc = step(it->first, it->second, false);
	if (rc == 0)
		rc = step_done(commit_.s, "committing");
	if (rc == 0)
		saved_ = logs_;
	return rc;
}

int sqlite_backend::rollback()
{
	batch_.clear();
	logs_ = saved_;
	meta_seq_ = saved_meta_;
	if (sqlite3_get_autocommit(db_))
		return 0;
	return step_done(rollback_.s, "rolling back");
}

int open_sqlite(const std::string &path, const gwcore_lease_options &opts,
                std::unique_ptr<backend> &be, std::string &err)
{
	auto b = std::make_unique<sqlite_backend>();
	int rc = b->open(path, opts);
	if (rc != 0) {
		// The message is copied out before b is destroyed on return; its destructor also releases
		// whatever a partly finished open() had acquired. be is set only on success.
		err = b->errmsg();
		return rc;
	}
	be = std::move(b);
	return 0;
}

} // namespace gwcore::lease_detail
