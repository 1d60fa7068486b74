// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite backend: one file in WAL mode, synchronous=FULL, so that a
// commit returns only after the write-ahead log is synced. One writer per
// file: the store takes an exclusive flock() on the database file for as long
// as it is open (readers of other processes, such as `gwpool leases`, read
// the last committed state without it).
//
// POSIX (fcntl) locks, SQLite's, belong to a process and a file: close() of
// any descriptor of the file drops every one the process holds on it. A
// connection in WAL mode holds a SHARED lock for as long as it is open, so
// that another process closing its connection does not take itself for the
// last one and checkpoint and delete the log under it. The store's own
// descriptor of the file is therefore shared by every store of the process
// on that file and closed only with the last of them, after its connection.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.h"

namespace gwcore::lease_detail
{
namespace
{

// "gwls" in the file header: a SQLite file of ours, not another program's.
constexpr int application_id = 0x67776c73;
// The schema this code writes; a file of version 1 is brought to it at open,
// a file of a newer one is refused.
constexpr int schema_version = 2;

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

// Version 2: owners and addresses are blobs of the lengths the store writes,
// each address in the one form its kind has (4 bytes IPv4, 8 a dynamic IPv6
// /64, 16 a static IPv6 address), so that the keys' uniqueness is that of
// the owners and addresses themselves.
const char *const leases_sql =
        "CREATE TABLE leases("
        " pool INTEGER NOT NULL REFERENCES pools(id),"
        " owner BLOB NOT NULL CHECK (typeof(owner) = 'blob' AND length(owner) BETWEEN 1 AND 128),"
        " addr BLOB NOT NULL CHECK (typeof(addr) = 'blob' AND (length(addr) = 4"
        " OR (length(addr) = 8 AND is_static = 0) OR (length(addr) = 16 AND is_static = 1))),"
        " is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"
        " taken_us INTEGER NOT NULL CHECK (typeof(taken_us) = 'integer'),"
        " seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),"
        " PRIMARY KEY (pool, owner),"
        " UNIQUE (pool, addr)) WITHOUT ROWID;";

static_assert(GWCORE_LEASE_OWNER_MAX == 128, "the schema's owner length");

// The first bytes of every SQLite database file.
constexpr char sqlite_magic[] = "SQLite format 3";

// The stores' descriptors of their database files, for the whole process, by
// file (device and inode). A store opens a descriptor of its file only when
// no store of the process has the file open, else it takes the one there; a
// descriptor is closed only when the last store of the file is gone, after
// its SQLite connection closed: closing it earlier would drop the locks of
// the other stores' connections. A descriptor pins its inode, so a file
// found here by its device and inode is the very file.
struct open_file_entry {
	// Every descriptor the stores opened of the file: one, or a second one
	// for writing when a reader had opened the first read-only (or the path
	// was replaced by the file between a look and the open).
	std::vector<int> fds;
	// One of fds opened for reading and writing, or -1.
	int rw_fd = -1;
	// Stores of the process holding the file (opened or being opened).
	int refs = 0;
	// Whether a store of the process is its writer: flock() on a shared
	// descriptor would be granted again, so a second writer of the process
	// is refused here.
	bool writer = false;
};

using file_key = std::pair<dev_t, ino_t>;

struct open_file_registry {
	std::mutex mutex;
	std::map<file_key, open_file_entry> files;
};

// Made at its first use and never destroyed, so that a store opened by a
// static constructor, or closed by a destructor run at the process's exit,
// still finds it.
open_file_registry &open_files()
{
	static open_file_registry *registry = new open_file_registry;
	return *registry;
}

// A prepared statement, finalized with its owner.
struct stmt {
	sqlite3_stmt *s = nullptr;
	~stmt()
	{
		sqlite3_finalize(s);
	}
};

class sqlite_backend final : public backend
{
      public:
	~sqlite_backend() override
	{
		for (stmt *st : {&ins_, &del_, &seq_, &begin_, &commit_, &rollback_})
			sqlite3_finalize(st->s), st->s = nullptr;
		sqlite3_close_v2(db_);
		// Only after SQLite closed the file, and only by the last store of
		// the process on it.
		release_file();
	}

	int open(const std::string &path, const gwcore_lease_options &opts);
	int open_file(const std::string &path, const gwcore_lease_options &opts);

	int last_seq(uint64_t &seq) override;
	int find_pool(std::string_view name, stored_pool &pool, bool &found) override;
	int put_pool(stored_pool &pool) override;
	int load_leases(int64_t pool_id,
	                const std::function<int(const stored_lease &)> &fn) override;
	int begin() override;
	int insert(int64_t pool_id, const stored_lease &lease) override;
	int erase(int64_t pool_id, std::string_view owner) override;
	int set_seq(uint64_t seq) override;
	int commit() override;
	int rollback() override;
	int each_pool(const std::function<int(const stored_pool &)> &fn) override;
	int each_lease(int64_t pool_id,
	               const std::function<int(const stored_lease &)> &fn) override;

      private:
	int fail(int rc, const char *what);
	int exec(const char *sql, int fail_rc);
	int prepare(stmt &st, const char *sql);
	int attach_file(const std::string &path, bool create);
	int take_writer(const std::string &path);
	void release_file();
	int precheck(const std::string &path, off_t size, bool &checked);
	int check_file(const std::string &path);
	int read_header(int &app, int &version, int &objects);
	int check_format(bool quick_checked);
	int check_schema(int version);
	int quick_check();
	int migrate();
	int create_schema();
	int step_done(sqlite3_stmt *s, const char *what);
	int read_leases(const char *sql, int64_t pool_id,
	                const std::function<int(const stored_lease &)> &fn);

	sqlite3 *db_ = nullptr;
	// The descriptor of the database file (shared with the process's other
	// stores of it, never closed by this store alone), its registry key,
	// and whether this store is the file's writer.
	int lockfd_ = -1;
	file_key key_{};
	bool writer_ = false;
	bool read_only_ = false;
	bool created_ = false;
	stmt ins_, del_, seq_, begin_, commit_, rollback_;
};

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

// The tables and indexes must be exactly those the store creates for the
// file's version: a unique constraint dropped or a CHECK removed by an edit
// would let rows in that the store's in-memory indexes cannot hold.
int sqlite_backend::check_schema(int version)
{
	std::vector<std::string> want, got;
	sqlite3 *ref = nullptr;
	int rc = sqlite3_open_v2(":memory:", &ref, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
	                         nullptr);
	std::string sql =
	        std::string(schema_common_sql) + (version == 1 ? leases_v1_sql : leases_sql);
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
	if (version < schema_version && !read_only_)
		return migrate();
	return 0;
}

// Version 1 to 2: the lease table again with the constraints of version 2,
// in one transaction. A row that breaks them (an edited file: a text owner
// beside a blob one, an address in the wrong form) is damage: refused, and
// the file stays at version 1.
int sqlite_backend::migrate()
{
	std::string sql = "BEGIN IMMEDIATE;ALTER TABLE leases RENAME TO leases_v1;";
	sql += leases_sql;
	sql += "INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq)"
	       " SELECT pool, owner, addr, is_static, taken_us, seq FROM leases_v1;"
	       "DROP TABLE leases_v1;PRAGMA user_version = " +
	       std::to_string(schema_version) + ";COMMIT;";
	int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
	if (rc == SQLITE_OK)
		return 0;
	err_ = std::string("lease store of version 1 not brought to version ") +
	       std::to_string(schema_version) + ": " + sqlite3_errmsg(db_);
	sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
	int code = rc & 0xff;
	return code == SQLITE_CONSTRAINT ? GWCORE_LEASE_EFORMAT : result_of(rc, GWCORE_LEASE_EIO);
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
	return rc;
}

// Whether a write-ahead log with content lies beside the database file.
bool wal_beside(const std::string &path)
{
	struct stat st;
	return lstat((path + "-wal").c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

// The 32-bit big-endian number at p.
uint32_t be32(const unsigned char *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The first 100 bytes of page 1 as the last commit in the write-ahead log
// at file left them; false when the log holds no valid committed page 1.
// The log's format: a 32-byte header (magic, version, page size, checkpoint
// number, two salts, a checksum of the first 24 bytes), then frames of a
// 24-byte header (page number, the database size for the frame that ends a
// commit, else 0, the salts, a checksum running over every frame so far)
// and a page. A frame whose salts or checksum do not match ends the log.
bool wal_first_page(const std::string &file, unsigned char out[100])
{
	int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	unsigned char hdr[32];
	bool found = false;
	if (pread(fd, hdr, sizeof(hdr), 0) != static_cast<ssize_t>(sizeof(hdr)) ||
	    (be32(hdr) & ~1u) != 0x377f0682) {
		close(fd);
		return false;
	}
	bool big_endian = be32(hdr) & 1;
	uint32_t page_size = be32(hdr + 8);
	if (page_size == 1)
		page_size = 65536;
	if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1))) {
		close(fd);
		return false;
	}
	uint32_t s1 = 0, s2 = 0;
	auto sum = [&](const unsigned char *p, size_t n) {
		for (size_t i = 0; i + 8 <= n; i += 8) {
			uint32_t a = big_endian ? be32(p + i)
			                        : uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 |
			                                  uint32_t(p[i + 2]) << 16 |
			                                  uint32_t(p[i + 3]) << 24;
			uint32_t b = big_endian ? be32(p + i + 4)
			                        : uint32_t(p[i + 4]) | uint32_t(p[i + 5]) << 8 |
			                                  uint32_t(p[i + 6]) << 16 |
			                                  uint32_t(p[i + 7]) << 24;
			s1 += a + s2;
			s2 += b + s1;
		}
	};
	sum(hdr, 24);
	if (s1 != be32(hdr + 24) || s2 != be32(hdr + 28)) {
		close(fd);
		return false;
	}
	std::vector<unsigned char> frame(24 + page_size);
	unsigned char pending[100];
	bool in_txn = false;
	for (off_t at = 32;; at += static_cast<off_t>(frame.size())) {
		if (pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()))
			break;
		if (std::memcmp(frame.data() + 8, hdr + 16, 8) != 0)
			break;
		sum(frame.data(), 8);
		sum(frame.data() + 24, page_size);
		if (s1 != be32(frame.data() + 16) || s2 != be32(frame.data() + 20))
			break;
		if (be32(frame.data()) == 1) {
			std::memcpy(pending, frame.data() + 24, sizeof(pending));
			in_txn = true;
		}
		if (be32(frame.data() + 4) != 0 && in_txn) {
			std::memcpy(out, pending, sizeof(pending));
			found = true;
			in_txn = false;
		}
	}
	close(fd);
	return found;
}

// Before SQLite writes anything (switching to WAL rewrites the header, a
// connection that writes creates -wal and -shm files and checkpoints at its
// close): the file is a SQLite database, and one of ours. The header of the
// file is read from the descriptor. When no write-ahead log lies beside it,
// the file is the whole database and is checked fully by a connection that
// neither writes nor creates anything (immutable); checked tells so.
int sqlite_backend::precheck(const std::string &path, off_t size, bool &checked)
{
	checked = false;
	unsigned char h[100];
	ssize_t n = size >= 100 ? pread(lockfd_, h, sizeof(h), 0) : 0;
	if (n < 0) {
		err_ = path + ": " + std::strerror(errno);
		return GWCORE_LEASE_EOPEN;
	}
	if (n < static_cast<ssize_t>(sizeof(h)) ||
	    std::memcmp(h, sqlite_magic, sizeof(sqlite_magic)) != 0) {
		err_ = path + ": not a lease store: not a SQLite database";
		return GWCORE_LEASE_EFORMAT;
	}
	bool wal = wal_beside(path);
	// A header without our id may still be one of ours: a store made by an
	// earlier release wrote its id into the log only, where it waits for a
	// checkpoint when the store was not closed cleanly. The log's last
	// committed first page then tells, read here without SQLite.
	bool ours = be32(h + 68) == static_cast<uint32_t>(application_id);
	if (!ours && wal && h[18] == 2) {
		unsigned char logged[100];
		ours = wal_first_page(path + "-wal", logged) &&
		       be32(logged + 68) == static_cast<uint32_t>(application_id);
	}
	if (!ours) {
		err_ = path + ": not a lease store: a SQLite database of another application";
		return GWCORE_LEASE_EFORMAT;
	}
	if (wal)
		return 0;
	if ((be32(h + 60) > static_cast<uint32_t>(schema_version))) {
		err_ = "lease store of schema version " + std::to_string(be32(h + 60)) +
		       ", this build reads versions 1 to " + std::to_string(schema_version);
		return GWCORE_LEASE_EFORMAT;
	}
	int rc = check_file(path);
	sqlite3_close_v2(db_);
	db_ = nullptr;
	checked = rc == 0;
	return rc;
}

// The full check of a file without a log, read through an immutable
// connection (no locks, no -shm, no -wal, nothing written).
int sqlite_backend::check_file(const std::string &path)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string uri = path[0] == '/' ? "file://" : "file:";
	for (unsigned char c : path) {
		if (std::isalnum(c) || std::strchr("/._-~", c))
			uri += static_cast<char>(c);
		else
			uri += '%', uri += hex[c >> 4], uri += hex[c & 15];
	}
	uri += "?mode=ro&immutable=1";
	int rc = sqlite3_open_v2(uri.c_str(), &db_,
	                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW |
	                                 SQLITE_OPEN_NOMUTEX,
	                         nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EOPEN), path.c_str());
	sqlite3_extended_result_codes(db_, 1);
	bool was_read_only = read_only_;
	read_only_ = true; // no migration on this connection
	rc = check_format(false);
	read_only_ = was_read_only;
	return rc;
}

// The folder holding path, synced so that a new file's name is durable.
void sync_folder(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string folder = slash == std::string::npos ? "."
	                     : slash == 0               ? "/"
	                                                : path.substr(0, slash);
	int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

// A store this open created and could not finish is removed again: a
// refused open leaves nothing behind.
int sqlite_backend::open(const std::string &path, const gwcore_lease_options &opts)
{
	int rc = open_file(path, opts);
	if (rc != 0 && created_) {
		sqlite3_close_v2(db_);
		db_ = nullptr;
		unlink((path + "-journal").c_str());
		unlink(path.c_str());
	}
	return rc;
}

// This store's descriptor of the file at path: the one a store of the
// process opened when the path names a file one has open (a writer needs
// one opened for writing), else one opened here and kept in the registry,
// whatever follows, so that only the last store of the file closes it.
int sqlite_backend::attach_file(const std::string &path, bool create)
{
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	struct stat ls;
	if (lstat(path.c_str(), &ls) == 0 && S_ISREG(ls.st_mode)) {
		auto it = reg.files.find({ls.st_dev, ls.st_ino});
		if (it != reg.files.end() && (read_only_ || it->second.rw_fd >= 0)) {
			lockfd_ = read_only_ ? it->second.fds.front() : it->second.rw_fd;
			key_ = it->first;
			++it->second.refs;
			return 0;
		}
	}
	// Never through a symbolic link at the path: a link planted there would
	// have the store create or write a file elsewhere. Without blocking: the
	// open of a FIFO would wait for a writer without a bound (a regular file
	// is the same either way, and the check after refuses anything else).
	int flags = (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
	int fd = ::open(path.c_str(), flags);
	int e = fd < 0 ? errno : 0;
	bool created = false;
	if (e == ENOENT && create) {
		if (wal_beside(path)) {
			err_ = path + " does not exist but " + path +
			       "-wal does: not recreated over a write-ahead log";
			return GWCORE_LEASE_EOPEN;
		}
		// The file holds subscriber identities: readable by its owner
		// only, whatever the umask (SQLite gives -wal and -shm the mode of
		// the database file).
		fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
		e = fd < 0 ? errno : 0;
		created = created_ = fd >= 0;
	}
	if (fd < 0) {
		struct stat st;
		if (e == ELOOP ||
		    (e == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
			err_ = path + ": a symbolic link: refused (open the store by its own path)";
		else if (e == ENOENT && !create)
			err_ = path + " does not exist (" + std::strerror(e) + ")" +
			       (read_only_ ? "" : "; create it explicitly");
		else
			err_ = path + ": " + std::strerror(e);
		return GWCORE_LEASE_EOPEN;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		// Left open: a descriptor of a file that cannot be told may be one
		// of a file whose locks other stores' connections hold.
		err_ = path + ": " + std::strerror(errno);
		return GWCORE_LEASE_EOPEN;
	}
	key_ = {st.st_dev, st.st_ino};
	open_file_entry &entry = reg.files[key_];
	entry.fds.push_back(fd);
	if (!read_only_ && entry.rw_fd < 0)
		entry.rw_fd = fd;
	++entry.refs;
	lockfd_ = fd;
	if (created && fchmod(fd, 0600) != 0) {
		err_ = path + ": " + std::strerror(errno);
		return GWCORE_LEASE_EOPEN;
	}
	return 0;
}

// The writer's lock of the file: an exclusive flock() against other
// processes, the registry's mark against other stores of this one (whose
// flock on the shared descriptor would be granted again).
int sqlite_backend::take_writer(const std::string &path)
{
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	open_file_entry &entry = reg.files.at(key_);
	int e = EWOULDBLOCK;
	if (entry.writer || flock(lockfd_, LOCK_EX | LOCK_NB) != 0) {
		if (!entry.writer)
			e = errno;
		err_ = path + ": held by another writer (" + std::strerror(e) + ")";
		return e == EWOULDBLOCK ? GWCORE_LEASE_EBUSY : GWCORE_LEASE_EOPEN;
	}
	entry.writer = writer_ = true;
	return 0;
}

// Called once SQLite has closed this store's connection: the writer's lock
// given up (readers of the process may keep the descriptor), and the file's
// descriptors closed when no other store of the process has it open.
void sqlite_backend::release_file()
{
	if (lockfd_ < 0)
		return;
	open_file_registry &reg = open_files();
	std::lock_guard<std::mutex> lock(reg.mutex);
	auto it = reg.files.find(key_);
	if (it != reg.files.end()) {
		if (writer_) {
			flock(lockfd_, LOCK_UN);
			it->second.writer = false;
		}
		if (--it->second.refs == 0) {
			for (int fd : it->second.fds)
				close(fd);
			reg.files.erase(it);
		}
	}
	lockfd_ = -1;
	writer_ = false;
}

int sqlite_backend::open_file(const std::string &path, const gwcore_lease_options &opts)
{
	read_only_ = opts.read_only != 0;
	bool create = opts.create != 0 && !read_only_;
	int rc = attach_file(path, create);
	if (rc != 0)
		return rc;
	bool created = created_;
	struct stat st;
	if (fstat(lockfd_, &st) != 0 || !S_ISREG(st.st_mode)) {
		err_ = path + ": not a regular file";
		return GWCORE_LEASE_EOPEN;
	}
	if (!read_only_ && (rc = take_writer(path)) != 0)
		return rc;
	// SQLite opens the files beside the database by name: a link planted
	// in their place would have it write the log elsewhere.
	for (const char *suffix : {"-wal", "-shm", "-journal"}) {
		struct stat side;
		if (lstat((path + suffix).c_str(), &side) == 0 && !S_ISREG(side.st_mode)) {
			err_ = path + suffix + ": not a regular file: refused";
			return GWCORE_LEASE_EOPEN;
		}
	}
	if (created)
		sync_folder(path);
	bool fresh = st.st_size == 0, checked = false;
	if (fresh && !create) {
		err_ = path + " is empty: not a lease store (a lost or truncated store is not "
		              "recreated)";
		return GWCORE_LEASE_EOPEN;
	}
	if (fresh && wal_beside(path)) {
		err_ = path + " is empty but " + path +
		       "-wal is not: not recreated over a write-ahead log";
		return GWCORE_LEASE_EOPEN;
	}
	if (!fresh && (rc = precheck(path, st.st_size, checked)) != 0)
		return rc;
	int oflags = (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
	             SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
	rc = sqlite3_open_v2(path.c_str(), &db_, oflags, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EOPEN), path.c_str());
	sqlite3_extended_result_codes(db_, 1);
	// A lock another client holds (the sqlite3 shell, a backup, a reader's
	// checkpoint) is waited for up to this bound; past it the call is
	// answered busy.
	sqlite3_busy_timeout(db_, static_cast<int>(opts.busy_timeout_ms));
	if ((rc = exec("PRAGMA synchronous=FULL", GWCORE_LEASE_EOPEN)) != 0)
		return rc;
	if (fresh && (rc = create_schema()) != 0)
		return rc;
	if (!read_only_) {
		if ((rc = exec("PRAGMA journal_mode=WAL", GWCORE_LEASE_EOPEN)) != 0)
			return rc;
	}
	if (!fresh && (rc = check_format(checked)) != 0)
		return rc;
	if (read_only_)
		return 0;
	if ((rc = prepare(ins_, "INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq)"
	                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)")) != 0 ||
	    (rc = prepare(del_, "DELETE FROM leases WHERE pool = ?1 AND owner = ?2")) != 0 ||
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

int sqlite_backend::find_pool(std::string_view name, stored_pool &pool, bool &found)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, "SELECT id, family, config FROM pools WHERE name = ?1", -1,
	                            &s, nullptr);
	if (rc == SQLITE_OK)
		sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
	if (rc == SQLITE_OK)
		rc = sqlite3_step(s);
	found = rc == SQLITE_ROW;
	if (found) {
		pool.id = sqlite3_column_int64(s, 0);
		pool.name = std::string(name);
		pool.family = sqlite3_column_int(s, 1);
		pool.config = reinterpret_cast<const char *>(sqlite3_column_text(s, 2));
	}
	sqlite3_finalize(s);
	if (!found && rc != SQLITE_DONE)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the pools");
	return 0;
}

int sqlite_backend::put_pool(stored_pool &pool)
{
	sqlite3_stmt *s = nullptr;
	const char *sql = pool.id ? "UPDATE pools SET config = ?2 WHERE id = ?1"
	                          : "INSERT INTO pools (name, family, config) VALUES (?3, ?4, ?2)";
	int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "recording the pool");
	if (pool.id)
		sqlite3_bind_int64(s, 1, pool.id);
	sqlite3_bind_text(s, 2, pool.config.data(), static_cast<int>(pool.config.size()),
	                  SQLITE_STATIC);
	if (!pool.id) {
		sqlite3_bind_text(s, 3, pool.name.data(), static_cast<int>(pool.name.size()),
		                  SQLITE_STATIC);
		sqlite3_bind_int(s, 4, pool.family);
	}
	rc = step_done(s, "recording the pool");
	sqlite3_finalize(s);
	if (rc == 0 && !pool.id)
		pool.id = sqlite3_last_insert_rowid(db_);
	return rc;
}

// One row of a lease query (owner, addr, is_static, taken_us, seq) into a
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
	return l.seq >= 1;
}

int sqlite_backend::read_leases(const char *sql, int64_t pool_id,
                                const std::function<int(const stored_lease &)> &fn)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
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
	return read_leases("SELECT owner, addr, is_static, taken_us, seq FROM leases"
	                   " WHERE pool = ?1",
	                   pool_id, fn);
}

int sqlite_backend::each_lease(int64_t pool_id, const std::function<int(const stored_lease &)> &fn)
{
	return read_leases("SELECT owner, addr, is_static, taken_us, seq FROM leases"
	                   " WHERE pool = ?1 ORDER BY addr",
	                   pool_id, fn);
}

int sqlite_backend::each_pool(const std::function<int(const stored_pool &)> &fn)
{
	sqlite3_stmt *s = nullptr;
	int rc = sqlite3_prepare_v2(db_, "SELECT id, name, family, config FROM pools ORDER BY name",
	                            -1, &s, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EIO), "reading the pools");
	stored_pool p;
	int result = 0;
	while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
		p.id = sqlite3_column_int64(s, 0);
		p.name = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
		p.family = sqlite3_column_int(s, 2);
		p.config = reinterpret_cast<const char *>(sqlite3_column_text(s, 3));
		if ((result = fn(p)) != 0)
			break;
	}
	if (result == 0 && rc != SQLITE_DONE)
		result = fail(result_of(rc, GWCORE_LEASE_EIO), "reading the pools");
	sqlite3_finalize(s);
	return result;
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
	return step_done(s, "recording a lease");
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

} // namespace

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
