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
	err_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
	return rc;
}

int sqlite_backend::exec(const char *sql, int fail_rc)
{
	int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, fail_rc), sql);
	return 0;
}

int sqlite_backend::prepare(stmt &st, const char *sql)
{
	int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT), "preparing a statement");
	return 0;
}

// The statements of a change, prepared once for the connection's life.
int sqlite_backend::prepare_statements()
{
	int rc;
	if ((rc = prepare(ins_, "INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq,"
	                        " expires_us, held) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")) !=
	            0 ||
	    (rc = prepare(del_, "DELETE FROM leases WHERE pool = ?1 AND owner = ?2")) != 0 ||
	    (rc = prepare(upd_, "UPDATE leases SET taken_us = ?3, seq = ?4, expires_us = ?5,"
	                        " held = ?6 WHERE pool = ?1 AND owner = ?2")) != 0 ||
	    (rc = prepare(seq_, "UPDATE store_meta SET last_seq = ?1 WHERE id = 1")) != 0 ||
	    (rc = prepare(begin_, "BEGIN IMMEDIATE")) != 0 ||
	    (rc = prepare(commit_, "COMMIT")) != 0 || (rc = prepare(rollback_, "ROLLBACK")) != 0)
		return rc;
	return 0;
}

int sqlite_backend::step_done(sqlite3_stmt *s, const char *what)
{
	int rc = sqlite3_step(s);
	sqlite3_reset(s);
	if (rc != SQLITE_DONE)
		return fail(result_of(rc, GWCORE_LEASE_EIO) == GWCORE_LEASE_EOPEN
		                    ? GWCORE_LEASE_EIO
		                    : result_of(rc, GWCORE_LEASE_EIO),
		            what);
	return 0;
}

int sqlite_backend::last_seq(uint64_t &seq)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, "SELECT last_seq FROM store_meta WHERE id = 1", -1, &s,
	                            nullptr);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(s);
	if (rc != SQLITE_ROW) {
		sqlite3_finalize(s);
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT), "reading the sequence number");
	}
	seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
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
	return read_leases("", pool_id, fn);
}

int sqlite_backend::each_lease(int64_t pool_id, const std::function<int(const stored_lease &)> &fn)
{
	return read_leases(" ORDER BY addr", pool_id, fn);
}

int sqlite_backend::begin()
{
	return step_done(begin_.s, "beginning a transaction");
}

int sqlite_backend::insert(int64_t pool_id, const stored_lease &l)
{
	sqlite3_stmt *s = ins_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_blob(s, 2, l.owner.data(), static_cast<int>(l.owner.size()), SQLITE_STATIC);
	sqlite3_bind_blob(s, 3, &l.addr.v6, l.addr.len, SQLITE_STATIC);
	sqlite3_bind_int(s, 4, l.is_static ? 1 : 0);
	sqlite3_bind_int64(s, 5, l.taken_us);
	sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(l.seq));
	sqlite3_bind_int64(s, 7, l.expires_us);
	sqlite3_bind_int(s, 8, l.held ? 1 : 0);
	return step_done(s, "recording a lease");
}

int sqlite_backend::update(int64_t pool_id, const stored_lease &l)
{
	sqlite3_stmt *s = upd_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_blob(s, 2, l.owner.data(), static_cast<int>(l.owner.size()), SQLITE_STATIC);
	sqlite3_bind_int64(s, 3, l.taken_us);
	sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(l.seq));
	sqlite3_bind_int64(s, 5, l.expires_us);
	sqlite3_bind_int(s, 6, l.held ? 1 : 0);
	int rc = step_done(s, "updating a lease");
	if (rc == 0 && sqlite3_changes(db_) != 1) {
		err_ = "updating a lease: no such row";
		return GWCORE_LEASE_EIO;
	}
	return rc;
}

int sqlite_backend::erase(int64_t pool_id, std::string_view owner)
{
	sqlite3_stmt *s = del_.s;
	sqlite3_bind_int64(s, 1, pool_id);
	sqlite3_bind_blob(s, 2, owner.data(), static_cast<int>(owner.size()), SQLITE_STATIC);
	int rc = step_done(s, "deleting a lease");
	if (rc == 0 && sqlite3_changes(db_) != 1) {
		err_ = "deleting a lease: no such row";
		return GWCORE_LEASE_EIO;
	}
	return rc;
}

int sqlite_backend::set_seq(uint64_t seq)
{
	sqlite3_bind_int64(seq_.s, 1, static_cast<sqlite3_int64>(seq));
	return step_done(seq_.s, "recording the sequence number");
}

int sqlite_backend::commit()
{
	return step_done(commit_.s, "committing");
}

int sqlite_backend::rollback()
{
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
		err = b->errmsg();
		return rc;
	}
	be = std::move(b);
	return 0;
}

} // namespace gwcore::lease_detail
