// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite backend's schema: created in a new file, checked in an existing
// one (the header's application id and version, the tables exactly, the
// pages), and a file of an earlier version brought to this one.
#include <string>
#include <vector>

#include <sqlite3.h>

#include "sqlite_backend.h"
#include "sqlite_log.h"

namespace gwcore::lease_detail
{
namespace
{

const char *const schema_common_sql = "CREATE TABLE store_meta("
                                      " id INTEGER PRIMARY KEY CHECK (id = 1),"
                                      " last_seq INTEGER NOT NULL);"
                                      "INSERT INTO store_meta VALUES (1, 0);"
                                      "CREATE TABLE pools("
                                      " id INTEGER PRIMARY KEY,"
                                      " name TEXT NOT NULL UNIQUE,"
                                      " family INTEGER NOT NULL CHECK (family IN (4, 6)),"
                                      " config TEXT NOT NULL);";

// Version 1: one owner and one address per pool, compared as values, so
// that an owner or address written as text beside the same bytes as a blob,
// or a /64 (8 bytes) beside a static address (16 bytes) written as dynamic,
// passed as two.
const char *const leases_v1_sql = "CREATE TABLE leases("
                                  " pool INTEGER NOT NULL REFERENCES pools(id),"
                                  " owner BLOB NOT NULL,"
                                  " addr BLOB NOT NULL,"
                                  " is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"
                                  " taken_us INTEGER NOT NULL,"
                                  " seq INTEGER NOT NULL,"
                                  " PRIMARY KEY (pool, owner),"
                                  " UNIQUE (pool, addr)) WITHOUT ROWID;";

// The lease table's columns of version 2: owners and addresses are blobs of
// the lengths the store writes, each address in the one form its kind has (4
// bytes IPv4, 8 a dynamic IPv6 /64, 16 a static IPv6 address), so that the
// keys' uniqueness is that of the owners and addresses themselves.
#define GW_LEASES_V2_COLUMNS                                                                       \
	" pool INTEGER NOT NULL REFERENCES pools(id),"                                             \
	" owner BLOB NOT NULL CHECK (typeof(owner) = 'blob' AND length(owner) BETWEEN 1 AND 128)," \
	" addr BLOB NOT NULL CHECK (typeof(addr) = 'blob' AND (length(addr) = 4"                   \
	" OR (length(addr) = 8 AND is_static = 0) OR (length(addr) = 16 AND is_static = 1))),"     \
	" is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"                                 \
	" taken_us INTEGER NOT NULL CHECK (typeof(taken_us) = 'integer'),"                         \
	" seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),"
#define GW_LEASES_KEYS " PRIMARY KEY (pool, owner), UNIQUE (pool, addr)) WITHOUT ROWID;"

const char *const leases_v2_sql = "CREATE TABLE leases(" GW_LEASES_V2_COLUMNS GW_LEASES_KEYS;

// Each pool's definition as last attached (from version 3), to attach it
// again and to check its leases against it: the prefixes, static range,
// flags and blacklist as text, the rest as numbers.
#define GW_POOL_DEFS_SQL                                                                           \
	"CREATE TABLE pool_defs("                                                                  \
	" pool INTEGER PRIMARY KEY REFERENCES pools(id),"                                          \
	" definition TEXT NOT NULL,"                                                               \
	" keep_unrestorable INTEGER NOT NULL CHECK (keep_unrestorable IN (0, 1)),"                 \
	" lifetime_s INTEGER NOT NULL CHECK (lifetime_s BETWEEN 0 AND 31536000),"                  \
	" hold_down_s INTEGER NOT NULL CHECK (hold_down_s BETWEEN 0 AND 86400));"

// Version 3: a lease's end (0: none) and whether the row is an address held
// back for its last owner (hold-down; it then always has an end).
const char *const leases_v3_sql =
        "CREATE TABLE leases(" GW_LEASES_V2_COLUMNS
        " expires_us INTEGER NOT NULL DEFAULT 0 CHECK (typeof(expires_us) = 'integer' AND "
        "expires_us >= 0),"
        " held INTEGER NOT NULL DEFAULT 0 CHECK (held IN (0, 1) AND (held = 0 OR expires_us > "
        "0))," GW_LEASES_KEYS GW_POOL_DEFS_SQL;

// Version 4: no row per lease. Each transaction appends a pool's changes to
// the change log as one row (its body the records, sqlite_log.h), keyed by
// the transaction's last sequence number: sequential pages, whatever the
// leases. The log is folded into a snapshot of the pool's leases, written
// a slice (a chunk row) at a time from the store's memory as later commits
// go by: lease_snapshots names the generation of chunks that is complete
// and the log rows it holds (every one up to through_seq).
#define GW_LOG_TABLES_SQL                                                                          \
	"CREATE TABLE lease_snapshots("                                                            \
	" pool INTEGER PRIMARY KEY REFERENCES pools(id),"                                          \
	" gen INTEGER NOT NULL CHECK (typeof(gen) = 'integer' AND gen >= 1),"                      \
	" through_seq INTEGER NOT NULL CHECK (typeof(through_seq) = 'integer' AND "                \
	"through_seq >= 0),"                                                                       \
	" chunks INTEGER NOT NULL CHECK (typeof(chunks) = 'integer' AND chunks >= 0),"             \
	" leases INTEGER NOT NULL CHECK (typeof(leases) = 'integer' AND leases >= 0));"            \
	"CREATE TABLE lease_chunks("                                                               \
	" pool INTEGER NOT NULL REFERENCES pools(id),"                                             \
	" gen INTEGER NOT NULL CHECK (typeof(gen) = 'integer' AND gen >= 1),"                      \
	" chunk INTEGER NOT NULL CHECK (typeof(chunk) = 'integer' AND chunk >= 0),"                \
	" body BLOB NOT NULL CHECK (typeof(body) = 'blob'),"                                       \
	" PRIMARY KEY (pool, gen, chunk)) WITHOUT ROWID;"                                          \
	"CREATE TABLE lease_log("                                                                  \
	" pool INTEGER NOT NULL REFERENCES pools(id),"                                             \
	" seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),"                      \
	" body BLOB NOT NULL CHECK (typeof(body) = 'blob'),"                                       \
	" PRIMARY KEY (pool, seq)) WITHOUT ROWID;"
const char *const log_tables_sql = GW_LOG_TABLES_SQL;
const char *const leases_sql = GW_POOL_DEFS_SQL GW_LOG_TABLES_SQL;
#undef GW_LOG_TABLES_SQL
#undef GW_LEASES_V2_COLUMNS
#undef GW_LEASES_KEYS
#undef GW_POOL_DEFS_SQL

static_assert(GWCORE_LEASE_OWNER_MAX == 128, "the schema's owner length");
static_assert(GWCORE_LEASE_LIFETIME_MAX == 31536000 && GWCORE_LEASE_HOLD_DOWN_MAX == 86400,
              "the schema's lifetime and hold-down ranges");

// The lease table (and the tables beside it) of a version.
const char *leases_sql_of(int version)
{
	return version == 1   ? leases_v1_sql
	       : version == 2 ? leases_v2_sql
	       : version == 3 ? leases_v3_sql
	                      : leases_sql;
}

// Every table and index of db as "type name table sql" lines, by name.
int schema_lines(sqlite3 *db, std::vector<std::string> &lines)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(
	        db,
	        "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema"
	        " ORDER BY type, name",
	        -1, &s, nullptr);
	while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
		std::string line;
		for (int i = 0; i < 4; ++i) {
			const unsigned char *t = sqlite3_column_text(s, i);
			line += t ? reinterpret_cast<const char *>(t) : "";
			line += i < 3 ? " " : "";
		}
		lines.push_back(std::move(line));
		rc = SQLITE_OK;
	}
	sqlite3_finalize(s);
	return rc == SQLITE_DONE ? 0 : rc;
}

} // namespace

// The header's values and the number of schema objects, through SQLite.
int sqlite_backend::read_header(int &app, int &version, int &objects)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_,
	                            "SELECT (SELECT application_id FROM pragma_application_id),"
	                            " (SELECT user_version FROM pragma_user_version),"
	                            " (SELECT count(*) FROM sqlite_schema)",
	                            -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT),
		            "lease store damaged: reading the file header");
	rc = sqlite3_step(s);
	if (rc != SQLITE_ROW) {
		sqlite3_finalize(s);
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT),
		            "lease store damaged: reading the file header");
	}
	app = sqlite3_column_int(s, 0), version = sqlite3_column_int(s, 1);
	objects = sqlite3_column_int(s, 2);
	sqlite3_finalize(s);
	return 0;
}

// The tables and indexes must be exactly those the store creates for the
// file's version: a unique constraint dropped or a CHECK removed by an edit
// would let rows in that the store's in-memory indexes cannot hold.
int sqlite_backend::check_schema(int version)
{
	std::vector<std::string> want, got;
	sqlite3 *ref = nullptr;
	int rc = sqlite3_open_v2(":memory:", &ref, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
	                         nullptr);
	std::string sql = std::string(schema_common_sql) + leases_sql_of(version);
	if (rc == SQLITE_OK)
		rc = sqlite3_exec(ref, sql.c_str(), nullptr, nullptr, nullptr);
	if (rc == SQLITE_OK)
		rc = schema_lines(ref, want);
	sqlite3_close(ref);
	if (rc != SQLITE_OK) {
		err_ = "building the reference schema failed";
		return rc == SQLITE_NOMEM ? GWCORE_LEASE_ENOMEM : GWCORE_LEASE_EFORMAT;
	}
	if ((rc = schema_lines(db_, got)) != 0)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT), "reading the schema");
	if (got == want)
		return 0;
	size_t i = 0;
	while (i < got.size() && i < want.size() && got[i] == want[i])
		++i;
	const std::string &differs = i < got.size() ? got[i] : want[i];
	err_ = "lease store damaged: its schema is not that of version " + std::to_string(version) +
	       " (" + differs.substr(0, differs.find(' ', differs.find(' ') + 1)) + ")";
	return GWCORE_LEASE_EFORMAT;
}

// The quick check reads every page, so a damaged file is refused rather
// than read as fewer leases.
int sqlite_backend::quick_check()
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT),
		            "lease store damaged: checking the file");
	rc = sqlite3_step(s);
	std::string verdict =
	        rc == SQLITE_ROW ? reinterpret_cast<const char *>(sqlite3_column_text(s, 0)) : "";
	sqlite3_finalize(s);
	if (rc != SQLITE_ROW)
		return fail(result_of(rc, GWCORE_LEASE_EFORMAT),
		            "lease store damaged: checking the file");
	if (verdict != "ok") {
		err_ = "lease store damaged: " + verdict;
		return GWCORE_LEASE_EFORMAT;
	}
	return 0;
}

// A file of ours has our application id, a schema version we know and
// exactly its schema, and passes the quick check (unless a check of the same
// file just did). A writer brings a file of version 1 to this version.
int sqlite_backend::check_format(bool quick_checked)
{
	int app = 0, version = 0, objects = 0;
	int rc = read_header(app, version, objects);
	if (rc != 0)
		return rc;
	if (app != application_id) {
		err_ = objects == 0 ? "not a lease store: an empty SQLite database"
		                    : "not a lease store: a SQLite database of another application";
		return GWCORE_LEASE_EFORMAT;
	}
	if (version < 1 || version > schema_version) {
		err_ = "lease store of schema version " + std::to_string(version) +
		       ", this build reads versions 1 to " + std::to_string(schema_version);
		return GWCORE_LEASE_EFORMAT;
	}
	if ((rc = check_schema(version)) != 0)
		return rc;
	if (!quick_checked && (rc = quick_check()) != 0)
		return rc;
	version_ = version;
	if (version < schema_version && !read_only_)
		return migrate();
	return 0;
}

// An earlier version to this one, in one transaction. A file of version 1
// or 2 first gets the lease table of version 3 (its constraints; no ends,
// none held) and the table of definitions, empty until each pool is
// attached again (its configuration text stands for it meanwhile). Then
// every pool's rows become the first generation of its snapshot, holding
// every change so far, the change log starts empty and the row table goes.
// A row that breaks the constraints (an edited file: a text owner beside a
// blob one, an address in the wrong form) is damage: refused, and the file
// stays at its version.
int sqlite_backend::migrate()
{
	std::string sql = "BEGIN IMMEDIATE;";
	if (version_ < 3) {
		sql += "ALTER TABLE leases RENAME TO leases_old;";
		sql += leases_v3_sql;
		sql += "INSERT INTO leases"
		       " (pool, owner, addr, is_static, taken_us, seq, expires_us, held)"
		       " SELECT pool, owner, addr, is_static, taken_us, seq, 0, 0 FROM leases_old;"
		       "DROP TABLE leases_old;";
	}
	sql += log_tables_sql;
	int from = version_;
	int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
	int result = rc == SQLITE_OK                    ? 0
	             : (rc & 0xff) == SQLITE_CONSTRAINT ? GWCORE_LEASE_EFORMAT
	                                                : result_of(rc, GWCORE_LEASE_EIO);
	std::string why = result ? sqlite3_errmsg(db_) : "";
	if (result == 0) {
		version_ = 3;
		result = snapshot_rows(why);
	}
	if (result == 0) {
		sql = "DROP TABLE leases;PRAGMA user_version = " + std::to_string(schema_version) +
		      ";COMMIT;";
		rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
		result = rc == SQLITE_OK ? 0 : result_of(rc, GWCORE_LEASE_EIO);
		why = result ? sqlite3_errmsg(db_) : "";
	}
	if (result == 0) {
		version_ = schema_version;
		return 0;
	}
	err_ = "lease store of version " + std::to_string(from) + " not brought to version " +
	       std::to_string(schema_version) + ": " + why;
	sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
	version_ = from;
	return result;
}

// The rows of the lease table (version 3), pool by pool, as the first
// generation of each pool's snapshot, holding the log up to the last
// sequence number given; inside the migration's transaction.
int sqlite_backend::snapshot_rows(std::string &why)
{
	uint64_t seq = 0;
	int rc = last_seq(seq);
	if (rc == 0)
		rc = prepare_snapshot_statements();
	std::vector<int64_t> ids;
	if (rc == 0)
		rc = each_pool([&](const stored_pool &p) -> int {
			ids.push_back(p.id);
			return 0;
		});
	for (size_t i = 0; rc == 0 && i < ids.size(); ++i) {
		record_writer w;
		uint64_t chunks = 0, leases = 0;
		rc = read_leases("", ids[i], [&](const stored_lease &l) -> int {
			w.put(l);
			++leases;
			if (w.count() < chunk_records)
				return 0;
			int r = put_chunk(ids[i], 1, chunks++, w.finish());
			w.clear();
			return r;
		});
		if (rc == 0 && w.count())
			rc = put_chunk(ids[i], 1, chunks++, w.finish());
		if (rc == 0)
			rc = put_snapshot(ids[i], 1, seq, chunks, leases);
	}
	if (rc != 0)
		why = err_;
	return rc;
}

// A new store: every table, the application id and the version in one
// transaction, written while the file is still in rollback-journal mode, so
// that the header naming the store is in the database file itself from the
// start (in WAL mode it would wait in the log for a checkpoint) and a crash
// half-way leaves the empty file it started from.
int sqlite_backend::create_schema()
{
	std::string sql = "BEGIN IMMEDIATE;";
	sql += schema_common_sql;
	sql += leases_sql;
	sql += "PRAGMA application_id = " + std::to_string(application_id) + ";";
	sql += "PRAGMA user_version = " + std::to_string(schema_version) + ";COMMIT;";
	int rc = exec(sql.c_str(), GWCORE_LEASE_EOPEN);
	if (rc != 0)
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
	else
		version_ = schema_version;
	return rc;
}

} // namespace gwcore::lease_detail
