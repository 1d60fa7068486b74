// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Opening a SQLite store's file: checked before SQLite writes anything to
// it or beside it (its header, a write-ahead log's last committed first
// page, the whole file through a connection that writes nothing), then
// opened for the store.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sqlite_backend.h"
#include "sqlite_log.h"

namespace gwcore::lease_detail
{
namespace
{

// The first bytes of every SQLite database file.
constexpr char sqlite_magic[] = "SQLite format 3";

// The 32-bit big-endian number at p.
uint32_t be32(const unsigned char *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The log's 32-byte header (magic, version, page size, checkpoint number,
// two salts, a checksum of the first 24 bytes) read into hdr, its checksum
// started in sum; the page size, or 0 when the header is not valid.
uint32_t wal_header(int fd, unsigned char hdr[32], wal_checksum &sum)
{
	if (pread(fd, hdr, 32, 0) != 32 || (be32(hdr) & ~1u) != 0x377f0682)
		return 0;
	sum.big_endian = be32(hdr) & 1;
	uint32_t page_size = be32(hdr + 8);
	if (page_size == 1)
		page_size = 65536;
	if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)))
		return 0;
	sum.add(hdr, 24);
	return sum.matches(hdr + 24) ? page_size : 0;
}

// The first 100 bytes of page 1 as the last commit in the write-ahead log
// at file left them; false when the log holds no valid committed page 1.
// After the header (wal_header()) come frames of a 24-byte header (page
// number, the database size for the frame that ends a commit, else 0, the
// salts, a checksum running over every frame so far) and a page. A frame
// whose salts or checksum do not match ends the log.
bool wal_first_page(const std::string &file, unsigned char out[100])
{
	int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	unsigned char hdr[32];
	wal_checksum sum;
	uint32_t page_size = wal_header(fd, hdr, sum);
	bool found = false;
	std::vector<unsigned char> frame(24 + page_size);
	unsigned char pending[100];
	bool in_txn = false;
	for (off_t at = 32; page_size; at += static_cast<off_t>(frame.size())) {
		if (pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()))
			break;
		if (std::memcmp(frame.data() + 8, hdr + 16, 8) != 0)
			break;
		sum.add(frame.data(), 8);
		sum.add(frame.data() + 24, page_size);
		if (!sum.matches(frame.data() + 16))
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

} // namespace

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

namespace
{

// SQLite opens the files beside the database by name: a link planted in
// their place would have it write the log elsewhere.
int refuse_side_files(const std::string &path, std::string &err)
{
	for (const char *suffix : {"-wal", "-shm", "-journal"}) {
		struct stat side;
		if (lstat((path + suffix).c_str(), &side) == 0 && !S_ISREG(side.st_mode)) {
			err = path + suffix + ": not a regular file: refused";
			return GWCORE_LEASE_EOPEN;
		}
	}
	return 0;
}

// An empty file is a new store only when creating was asked, and never
// beside a write-ahead log with content.
int refuse_empty(const std::string &path, bool create, std::string &err)
{
	if (!create) {
		err = path + " is empty: not a lease store (a lost or truncated store is not "
		             "recreated)";
		return GWCORE_LEASE_EOPEN;
	}
	if (wal_beside(path)) {
		err = path + " is empty but " + path +
		      "-wal is not: not recreated over a write-ahead log";
		return GWCORE_LEASE_EOPEN;
	}
	return 0;
}

} // namespace

// The store's connection to the checked file: a new store's schema
// created, an existing one's checked (fully unless the precheck did).
int sqlite_backend::connect(const std::string &path, uint32_t busy_timeout_ms, bool fresh,
                            bool checked)
{
	int oflags = (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
	             SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
	int rc = sqlite3_open_v2(path.c_str(), &db_, oflags, nullptr);
	if (rc != SQLITE_OK)
		return fail(result_of(rc, GWCORE_LEASE_EOPEN), path.c_str());
	sqlite3_extended_result_codes(db_, 1);
	// A lock another client holds (the sqlite3 shell, a backup, a reader's
	// checkpoint) is waited for up to this bound; past it the call is
	// answered busy.
	sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_ms));
	if ((rc = exec("PRAGMA synchronous=FULL", GWCORE_LEASE_EOPEN)) != 0)
		return rc;
	if (fresh && (rc = create_schema()) != 0)
		return rc;
	if (!read_only_ && (rc = exec("PRAGMA journal_mode=WAL", GWCORE_LEASE_EOPEN)) != 0)
		return rc;
	if (!fresh && (rc = check_format(checked)) != 0)
		return rc;
	return 0;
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
	if ((rc = refuse_side_files(path, err_)) != 0)
		return rc;
	if (created)
		sync_folder(path);
	bool fresh = st.st_size == 0, checked = false;
	if (fresh && (rc = refuse_empty(path, create, err_)) != 0)
		return rc;
	if (!fresh && (rc = precheck(path, st.st_size, checked)) != 0)
		return rc;
	if ((rc = connect(path, opts.busy_timeout_ms, fresh, checked)) != 0)
		return rc;
	return read_only_ ? 0 : prepare_statements();
}

} // namespace gwcore::lease_detail
