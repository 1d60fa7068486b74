// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Opening the SQLite lease store and what its file holds: a refused open
// leaves the file as it was and nothing beside it; a store is created only
// when asked, never over an emptied or lost one; the file and its -wal and
// -shm are its owner's only, and never reached through a symbolic link; the
// schema refuses rows no store writes, and restore refuses an address
// recorded for two owners (files of earlier schemas: upgrade_test.cpp); two
// pools in one file never touch each other's rows. The
// files are made and read with SQLite directly, as another program or an
// operator's editing would.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"

namespace
{

namespace fs = std::filesystem;

std::string contents(const std::string &file)
{
	std::ifstream in(file, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &file, const std::string &bytes)
{
	std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> rows(const std::string &file, const std::string &query)
{
	return sql_rows(file, query);
}

// The files beside path that SQLite makes while a database is open.
std::string leftovers(const std::string &path)
{
	std::string found;
	for (const char *suffix : {"-wal", "-shm", "-journal"})
		if (fs::exists(fs::symlink_status(path + suffix)))
			found += path + suffix + " ";
	return found;
}

// The database file and what lies beside it: name -> bytes.
std::map<std::string, std::string> state(const std::string &path)
{
	std::map<std::string, std::string> files;
	for (const char *suffix : {"", "-wal", "-shm", "-journal"})
		if (fs::exists(fs::symlink_status(path + suffix)))
			files[path + suffix] = contents(path + suffix);
	return files;
}

class LeaseOpen : public ::testing::Test
{
      protected:
	TempDir dir;
	std::string path = dir.file("leases.db");

	// gwcore_lease_open() of sqlite:file with create and read_only.
	static int open_with(const std::string &file, int create, int read_only,
	                     gwcore_lease_store **store)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.create = create;
		o.read_only = read_only;
		return gwcore_lease_open(store, ("sqlite:" + file).c_str(), &o);
	}

	// A store at file with pool (10.0.0.0/24, static 10.1.0.0/28) holding
	// the owners' dynamic leases, closed cleanly.
	static void make_store(const std::string &file, const std::vector<std::string> &owners)
	{
		gwcore_lease_store *store = nullptr;
		ASSERT_EQ(open_with(file, 1, 0, &store), 0) << gwcore_lease_errmsg(nullptr);
		PoolConfig cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
		auto c = cfg.c();
		gwcore_lease_pool *pool = nullptr;
		ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0) << gwcore_lease_errmsg(store);
		in46_addr any = addr_of("0.0.0.0");
		for (const std::string &o : owners)
			ASSERT_EQ(gwcore_lease_alloc(pool, o.data(), o.size(), &any, 0, nullptr),
			          0);
		ASSERT_EQ(gwcore_lease_close(store), 0);
	}
};

// A file that is not a lease store is refused by every kind of open, and
// stays byte for byte as it was, with no -wal, -shm or -journal left beside
// it: the check happens before SQLite may write (switching the journal mode
// rewrites the header; a writing connection makes -wal and -shm).
TEST_F(LeaseOpen, ARefusedFileStaysByteIdentical)
{
	std::string garbage;
	for (int i = 0; i < 8192; ++i)
		garbage += static_cast<char>((i * 7919 + 13) & 0xff);
	std::vector<std::string> owners;
	for (int i = 0; i < 200; ++i)
		owners.push_back("subscriber-with-a-long-identity-" + std::to_string(i));
	struct Case {
		const char *what;
		std::function<void(const std::string &)> make;
		const char *detail; // in the refusal's message
	} cases[] = {
	        {"another application's database in WAL mode",
	         [](const std::string &f) {
		         ASSERT_EQ(run_sql(f, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);"
		                              "INSERT INTO t VALUES ('theirs');"),
		                   "");
	         },
	         "a SQLite database of another application"},
	        {"another application's rollback-journal database with an id of its own",
	         [](const std::string &f) {
		         ASSERT_EQ(run_sql(f, "PRAGMA application_id = 1234; CREATE TABLE t(x);"
		                              "INSERT INTO t VALUES (1);"),
		                   "");
	         },
	         "a SQLite database of another application"},
	        {"another application's database in WAL mode, its log beside it",
	         [](const std::string &f) {
		         // What a crash of the other program leaves: a reader held
		         // open keeps the log from being checkpointed at the writer's
		         // close; the file and its log are copied then.
		         std::string live = f + ".live";
		         sqlite3 *db = nullptr;
		         ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
		         ASSERT_EQ(sqlite3_exec(db,
		                                "PRAGMA journal_mode=WAL; BEGIN;"
		                                "SELECT count(*) FROM sqlite_schema;",
		                                nullptr, nullptr, nullptr),
		                   SQLITE_OK);
		         ASSERT_EQ(run_sql(live, "CREATE TABLE t(x); INSERT INTO t VALUES (2);"),
		                   "");
		         fs::copy_file(live, f);
		         fs::copy_file(live + "-wal", f + "-wal");
		         sqlite3_close(db);
	         },
	         "a SQLite database of another application"},
	        {"an emptied SQLite database",
	         [](const std::string &f) {
		         ASSERT_EQ(run_sql(f, "CREATE TABLE t(x); DROP TABLE t;"), "");
	         },
	         "a SQLite database of another application"},
	        {"garbage bytes", [&](const std::string &f) { write_file(f, garbage); },
	         "not a SQLite database"},
	        {"a text file",
	         [](const std::string &f) { write_file(f, "leases: none\nowner 10.0.0.1\n"); },
	         "not a SQLite database"},
	        {"the first 60 bytes of a lease store",
	         [&](const std::string &f) {
		         make_store(f, {"a"});
		         write_file(f, contents(f).substr(0, 60));
	         },
	         "not a SQLite database"},
	        {"a lease store truncated to half its pages",
	         [&](const std::string &f) {
		         make_store(f, owners);
		         auto size = fs::file_size(f);
		         ASSERT_GE(size, 8 * 4096u);
		         fs::resize_file(f, size / 2 / 4096 * 4096);
	         },
	         "lease store damaged"},
	        {"a lease store with its last page overwritten",
	         [&](const std::string &f) {
		         make_store(f, owners);
		         std::string bytes = contents(f);
		         bytes.replace(bytes.size() - 4096, 4096, std::string(4096, '\x5a'));
		         write_file(f, bytes);
	         },
	         "lease store damaged"},
	        {"a lease store of a newer schema version",
	         [&](const std::string &f) {
		         make_store(f, {"a", "b"});
		         ASSERT_EQ(run_sql(f, "PRAGMA user_version = 99;"), "");
	         },
	         "lease store of schema version 99"},
	};
	int n = 0;
	for (const Case &c : cases) {
		std::string file = dir.file("foreign" + std::to_string(n++) + ".db");
		c.make(file);
		ASSERT_FALSE(HasFatalFailure()) << c.what;
		auto before = state(file);
		ASSERT_FALSE(before[file].empty()) << c.what;
		ASSERT_EQ(before.size(),
		          std::string(c.what).find("its log") != std::string::npos ? 2u : 1u)
		        << c.what;
		struct stat st0;
		ASSERT_EQ(stat(file.c_str(), &st0), 0);
		for (auto [create, read_only] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
			std::string how = std::string(c.what) + " (create " +
			                  std::to_string(create) + ", read_only " +
			                  std::to_string(read_only) + ")";
			gwcore_lease_store *s = nullptr;
			EXPECT_EQ(open_with(file, create, read_only, &s), GWCORE_LEASE_EFORMAT)
			        << how << ": " << gwcore_lease_errmsg(nullptr);
			EXPECT_EQ(s, nullptr) << how;
			EXPECT_NE(std::string(gwcore_lease_errmsg(nullptr)).find(c.detail),
			          std::string::npos)
			        << how << ": " << gwcore_lease_errmsg(nullptr);
			gwcore_lease_close(s);
			EXPECT_TRUE(state(file) == before) << how << ": the files were changed";
		}
		struct stat st1;
		ASSERT_EQ(stat(file.c_str(), &st1), 0);
		EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec) << c.what << ": written";
		EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec) << c.what << ": written";
	}
}

// Creating is explicit: without the create option (the default of
// options_init, of no options at all and of a caller's record too short to
// hold the field), a missing file and an empty one are refused and stay as
// they are; a store that lost its file (emptied, or removed with its log
// gone) is never taken for a new empty store, whose addresses would all be
// handed out again.
TEST_F(LeaseOpen, CreatingIsExplicit)
{
	gwcore_lease_options init, shortrec, zero;
	gwcore_lease_options_init(&init);
	gwcore_lease_options_init(&shortrec);
	shortrec.size = offsetof(gwcore_lease_options, create);
	shortrec.create = 1; // beyond the record: not read
	gwcore_lease_options_init(&zero);
	zero.create = 0;
	struct Opts {
		const char *what;
		const gwcore_lease_options *o;
	} variants[] = {{"no options", nullptr},
	                {"options_init", &init},
	                {"a record without the field", &shortrec},
	                {"create 0", &zero}};
	const std::string missing_msg =
	        path + " does not exist (No such file or directory); create it explicitly";
	const std::string empty_msg =
	        path + " is empty: not a lease store (a lost or truncated store is not recreated)";

	// A lost store: its file emptied, then removed, its log gone.
	make_store(path, {"a", "b"});
	fs::resize_file(path, 0);
	for (int gone : {0, 1}) {
		if (gone)
			fs::remove(path);
		for (const Opts &v : variants) {
			gwcore_lease_store *s = reinterpret_cast<gwcore_lease_store *>(&variants);
			EXPECT_EQ(gwcore_lease_open(&s, ("sqlite:" + path).c_str(), v.o),
			          GWCORE_LEASE_EOPEN)
			        << v.what;
			EXPECT_EQ(s, nullptr) << v.what;
			EXPECT_EQ(gwcore_lease_errmsg(nullptr), gone ? missing_msg : empty_msg)
			        << v.what;
			gwcore_lease_close(s);
			EXPECT_EQ(fs::exists(path), !gone) << v.what;
			if (!gone) {
				EXPECT_EQ(fs::file_size(path), 0u) << v.what;
			}
			EXPECT_EQ(leftovers(path), "") << v.what;
		}
	}

	// A reader is told without the advice to create, a creating open in a
	// missing folder without it too.
	gwcore_lease_store *s = nullptr;
	EXPECT_EQ(open_with(path, 0, 1, &s), GWCORE_LEASE_EOPEN);
	EXPECT_EQ(gwcore_lease_errmsg(nullptr),
	          path + " does not exist (No such file or directory)");
	std::string nowhere = dir.file("missing/leases.db");
	EXPECT_EQ(open_with(nowhere, 1, 0, &s), GWCORE_LEASE_EOPEN);
	EXPECT_EQ(gwcore_lease_errmsg(nullptr), nowhere + ": No such file or directory");

	// With create: a missing file becomes a new store, and so does an empty
	// one (an operator starting again on purpose).
	for (int empty : {0, 1}) {
		fs::remove(path);
		if (empty)
			write_file(path, "");
		ASSERT_EQ(open_with(path, 1, 0, &s), 0) << gwcore_lease_errmsg(nullptr);
		EXPECT_EQ(gwcore_lease_last_seq(s), 0u);
		ASSERT_EQ(gwcore_lease_close(s), 0);
		s = nullptr;
		ASSERT_EQ(open_with(path, 0, 0, &s), 0)
		        << "created: " << gwcore_lease_errmsg(nullptr);
		ASSERT_EQ(gwcore_lease_close(s), 0);
		s = nullptr;
	}

	// A log left beside a missing or empty file holds what a lost store
	// wrote: not recreated over it, even with create.
	fs::remove(path);
	{
		gwcore_lease_store *w = nullptr;
		ASSERT_EQ(open_with(path, 1, 0, &w), 0);
		PoolConfig cfg = PoolConfig::of("10.0.0.0/24");
		auto c = cfg.c();
		gwcore_lease_pool *pool = nullptr;
		ASSERT_EQ(gwcore_lease_attach(w, &c, &pool), 0);
		in46_addr any = addr_of("0.0.0.0");
		ASSERT_EQ(gwcore_lease_alloc(pool, "a", 1, &any, 0, nullptr), 0);
		ASSERT_GT(fs::file_size(path + "-wal"), 0u);
		fs::copy_file(path + "-wal", dir.file("kept-wal"));
		ASSERT_EQ(gwcore_lease_close(w), 0);
	}
	std::string wal = contents(dir.file("kept-wal"));
	for (int empty : {0, 1}) {
		fs::remove(path);
		if (empty)
			write_file(path, "");
		write_file(path + "-wal", wal);
		EXPECT_EQ(open_with(path, 1, 0, &s), GWCORE_LEASE_EOPEN);
		EXPECT_EQ(gwcore_lease_errmsg(nullptr),
		          path + (empty ? " is empty but " : " does not exist but ") + path +
		                  "-wal " + (empty ? "is not" : "does") +
		                  ": not recreated over a write-ahead log");
		EXPECT_EQ(fs::exists(path), empty == 1);
		EXPECT_TRUE(contents(path + "-wal") == wal) << "the log was changed";
		EXPECT_FALSE(fs::exists(path + "-shm"));
	}
}

// The file holds subscriber identities: it is created readable and writable
// by its owner only, whatever the umask, and so are its -wal and -shm (SQLite
// gives them the mode of the database file).
TEST_F(LeaseOpen, NewFilesAreTheOwnersOnly)
{
	for (mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
		std::string file = dir.file("umask" + std::to_string(mask) + ".db");
		mode_t old = umask(mask);
		gwcore_lease_store *s = nullptr;
		int rc = open_with(file, 1, 0, &s);
		PoolConfig cfg = PoolConfig::of("10.0.0.0/24");
		auto c = cfg.c();
		gwcore_lease_pool *pool = nullptr;
		in46_addr any = addr_of("0.0.0.0");
		if (rc == 0 && (rc = gwcore_lease_attach(s, &c, &pool)) == 0)
			rc = gwcore_lease_alloc(pool, "a", 1, &any, 0, nullptr);
		umask(old);
		ASSERT_EQ(rc, 0) << gwcore_lease_errmsg(s);
		for (const char *suffix : {"", "-wal", "-shm"}) {
			struct stat st;
			ASSERT_EQ(stat((file + suffix).c_str(), &st), 0) << suffix;
			EXPECT_EQ(st.st_mode & 07777, 0600u)
			        << "umask " << std::oct << mask << ": " << file << suffix;
		}
		ASSERT_EQ(gwcore_lease_close(s), 0);
	}
}

// A symbolic link at the store's path is never followed: a dangling one
// does not create the file it names, and one naming a real store is refused
// too (by writers and readers), leaving that store as it was.
TEST_F(LeaseOpen, SymbolicLinksAreRefused)
{
	const std::string link_msg = path + ": a symbolic link: refused (open the store by its own "
	                                    "path)";
	fs::create_directory(dir.file("elsewhere"));
	std::string target = dir.file("elsewhere/target.db");
	fs::create_symlink(target, path);
	for (int create : {1, 0}) {
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(open_with(path, create, 0, &s), GWCORE_LEASE_EOPEN) << create;
		EXPECT_EQ(gwcore_lease_errmsg(nullptr), link_msg) << create;
		gwcore_lease_close(s);
		EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created through the link";
	}
	fs::remove(path);

	std::string real = dir.file("real.db");
	make_store(real, {"a", "b"});
	std::string before = contents(real);
	fs::create_symlink(real, path);
	for (auto [create, read_only] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(open_with(path, create, read_only, &s), GWCORE_LEASE_EOPEN)
		        << create << read_only;
		EXPECT_EQ(gwcore_lease_errmsg(nullptr), link_msg) << create << read_only;
		gwcore_lease_close(s);
	}
	EXPECT_TRUE(contents(real) == before);
	EXPECT_EQ(leftovers(real), "");
	EXPECT_EQ(leftovers(path), "");

	// Nor through a link in place of the files SQLite opens beside it.
	std::string aside = dir.file("elsewhere/aside");
	for (const char *suffix : {"-wal", "-shm", "-journal"}) {
		fs::create_symlink(aside, real + suffix);
		for (auto [create, read_only] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
			gwcore_lease_store *s = nullptr;
			EXPECT_EQ(open_with(real, create, read_only, &s), GWCORE_LEASE_EOPEN)
			        << suffix << create << read_only;
			EXPECT_EQ(gwcore_lease_errmsg(nullptr),
			          real + suffix + ": not a regular file: refused")
			        << suffix << create << read_only;
			gwcore_lease_close(s);
			EXPECT_FALSE(fs::exists(fs::symlink_status(aside))) << suffix;
		}
		fs::remove(real + suffix);
	}
	EXPECT_TRUE(contents(real) == before);
}

// A FIFO at the path (or beside it) is refused at once: an open that waited
// for a writer of the FIFO would hold the caller without a bound.
TEST_F(LeaseOpen, AFifoIsRefusedWithoutWaiting)
{
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	for (auto [create, read_only] : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(open_with(path, create, read_only, &s), GWCORE_LEASE_EOPEN)
		        << create << read_only;
		EXPECT_EQ(gwcore_lease_errmsg(nullptr), path + ": not a regular file")
		        << create << read_only;
		gwcore_lease_close(s);
	}
	fs::remove(path);
	std::string real = dir.file("real.db");
	make_store(real, {"a"});
	ASSERT_EQ(mkfifo((real + "-wal").c_str(), 0600), 0);
	for (auto [create, read_only] : {std::pair{0, 0}, {0, 1}}) {
		gwcore_lease_store *s = nullptr;
		EXPECT_EQ(open_with(real, create, read_only, &s), GWCORE_LEASE_EOPEN);
		EXPECT_EQ(gwcore_lease_errmsg(nullptr), real + "-wal: not a regular file: refused");
		gwcore_lease_close(s);
	}
}

// The rows of the change log and the snapshot, as another program reads
// them, for checking that a refused edit or open changed none.
std::vector<std::string> lease_rows(const std::string &file)
{
	std::vector<std::string> r;
	for (const char *q :
	     {"SELECT * FROM lease_log ORDER BY pool, seq",
	      "SELECT * FROM lease_chunks ORDER BY pool, gen, chunk",
	      "SELECT * FROM lease_snapshots ORDER BY pool", "SELECT * FROM store_meta"})
		for (std::string &l : sql_rows(file, q))
			r.push_back(q + 14 + (" " + l));
	return r;
}

// Rows the store never writes are refused by the schema itself: a change
// or a snapshot chunk that is no blob, numbered 0 or by text, a second row
// of one number, a snapshot record of counts that are no counts, a recorded
// definition out of its ranges would be read as what no store wrote.
TEST_F(LeaseOpen, TheSchemaRefusesRowsNoStoreWrites)
{
	make_store(path, {"a"});
	const std::string pool = "(SELECT id FROM pools WHERE name = 'pool0')";
	const std::string body = body_literal({{"b", "10.0.0.1", false, 9}});
	struct Case {
		const char *what;
		std::string sql; // after INSERT INTO
		int code;
	} cases[] = {
	        {"a change-log body as text", "lease_log VALUES (" + pool + ", 9, 'L')",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a change-log row numbered 0", "lease_log VALUES (" + pool + ", 0, " + body + ")",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a change-log row numbered by text",
	         "lease_log VALUES (" + pool + ", 'nine', " + body + ")", SQLITE_CONSTRAINT_CHECK},
	        {"a change-log row without a body", "lease_log VALUES (" + pool + ", 9, NULL)",
	         SQLITE_CONSTRAINT_NOTNULL},
	        {"a second change-log row of one number",
	         "lease_log SELECT pool, seq, " + body + " FROM lease_log LIMIT 1",
	         SQLITE_CONSTRAINT_PRIMARYKEY},
	        {"a chunk of generation 0",
	         "lease_chunks VALUES (" + pool + ", 0, 0, " + body + ")", SQLITE_CONSTRAINT_CHECK},
	        {"a chunk numbered -1", "lease_chunks VALUES (" + pool + ", 9, -1, " + body + ")",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a chunk body as text", "lease_chunks VALUES (" + pool + ", 9, 0, 'L')",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a snapshot of generation 0",
	         "OR REPLACE INTO lease_snapshots VALUES (" + pool + ", 0, 0, 0, 0)",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a snapshot through a negative number",
	         "OR REPLACE INTO lease_snapshots VALUES (" + pool + ", 1, -1, 0, 0)",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a snapshot of -1 chunks",
	         "OR REPLACE INTO lease_snapshots VALUES (" + pool + ", 1, 0, -1, 0)",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a snapshot of leases counted by text",
	         "OR REPLACE INTO lease_snapshots VALUES (" + pool + ", 1, 0, 0, 'one')",
	         SQLITE_CONSTRAINT_CHECK},
	        {"keep_unrestorable 2",
	         "OR REPLACE INTO pool_defs VALUES (" + pool +
	                 ", '10.0.0.0/24 static=- flags=0 blacklist=-', 2, 0, 0)",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a lifetime above a year",
	         "OR REPLACE INTO pool_defs VALUES (" + pool +
	                 ", '10.0.0.0/24 static=- flags=0 blacklist=-', 0, 31536001, 0)",
	         SQLITE_CONSTRAINT_CHECK},
	        {"a hold-down above a day",
	         "OR REPLACE INTO pool_defs VALUES (" + pool +
	                 ", '10.0.0.0/24 static=- flags=0 blacklist=-', 0, 0, 86401)",
	         SQLITE_CONSTRAINT_CHECK},
	};
	// A closed store has folded its log into the snapshot: a change-log row
	// as the store writes it, for the second row of its number below.
	ASSERT_EQ(sql_code(path, "INSERT INTO lease_log VALUES (" + pool + ", 5, " + body + ")"),
	          SQLITE_OK);
	std::vector<std::string> before = lease_rows(path);
	ASSERT_FALSE(sql_rows(path, "SELECT * FROM lease_log").empty());
	ASSERT_FALSE(sql_rows(path, "SELECT * FROM lease_chunks").empty());
	std::vector<std::string> defs_before = rows(path, "SELECT * FROM pool_defs");
	ASSERT_EQ(defs_before.size(), 1u);
	for (const Case &c : cases) {
		std::string sql =
		        "INSERT " + std::string(c.sql.rfind("OR ", 0) ? "INTO " : "") + c.sql;
		EXPECT_EQ(sql_code(path, sql), c.code) << c.what;
	}
	EXPECT_EQ(rows(path, "SELECT * FROM pool_defs"), defs_before);
	EXPECT_EQ(lease_rows(path), before);
	EXPECT_EQ(sql_code(path, "INSERT INTO lease_log VALUES (" + pool + ", 9, " + body + ")"),
	          SQLITE_OK)
	        << "a change as the store writes it";
	EXPECT_EQ(sql_code(path, "INSERT INTO lease_log VALUES (" + pool + ", 10, " +
	                                 body_literal({{"c", "10.0.0.2", false, 10, 5, true}}) +
	                                 ")"),
	          SQLITE_OK)
	        << "a held address as the store writes it";
}

// A store at path with pool0 (10.0.0.0/24) holding a and b, folded into
// its snapshot (gwcore_lease_compact()), so that the snapshot has rows.
void make_compacted(const std::string &path)
{
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.create = 1;
	gwcore_lease_store *store = nullptr;
	ASSERT_EQ(gwcore_lease_open(&store, ("sqlite:" + path).c_str(), &o), 0);
	PoolConfig cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
	auto c = cfg.c();
	gwcore_lease_pool *pool = nullptr;
	ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0);
	in46_addr any = addr_of("0.0.0.0");
	ASSERT_EQ(gwcore_lease_alloc(pool, "a", 1, &any, 0, nullptr), 0);
	ASSERT_EQ(gwcore_lease_alloc(pool, "b", 1, &any, 0, nullptr), 0);
	ASSERT_EQ(gwcore_lease_compact(store), 0) << gwcore_lease_errmsg(store);
	ASSERT_EQ(gwcore_lease_close(store), 0);
	ASSERT_EQ(sql_rows(path, "SELECT gen, through_seq, chunks, leases FROM lease_snapshots"),
	          std::vector<std::string>{"int:1 int:2 int:1 int:2 "});
	ASSERT_EQ(sql_rows(path, "SELECT count(*) FROM lease_log"),
	          std::vector<std::string>{"int:0 "});
}

// Edits of the file the schema cannot refuse are damage, refused at attach
// with GWCORE_LEASE_EFORMAT and what is wrong, whether unrestorable leases
// are kept or dropped; the file keeps its rows. A change whose checksum is
// right but that gives an address a second owner (c on a's 10.0.0.0) is
// refused by restore, naming the address and both owners.
TEST_F(LeaseOpen, AnAddressWithTwoOwnersIsDamage)
{
	// A body with its last checksum digit changed.
	auto wrong_sum = [](std::string literal) {
		char &d = literal[literal.size() - 2];
		d = d == '0' ? '1' : '0';
		return literal;
	};
	const std::string c_on_a = body_literal({{"c", "10.0.0.0", false, 3}});
	struct Case {
		const char *what;
		std::string edit;
		std::string errmsg;
	} cases[] = {
	        {"an address given a second owner by the change log",
	         "INSERT INTO lease_log VALUES (1, 3, " + c_on_a +
	                 "); UPDATE store_meta SET last_seq = 3;",
	         "lease store damaged: 10.0.0.0 recorded for two owners, a and c"},
	        {"a change whose checksum does not match",
	         "INSERT INTO lease_log VALUES (1, 3, " + wrong_sum(c_on_a) +
	                 "); UPDATE store_meta SET last_seq = 3;",
	         "lease store damaged: the change log of pool 1 at 3: its checksum does not match"},
	        {"a chunk whose checksum does not match",
	         "UPDATE lease_chunks SET body = " +
	                 wrong_sum(body_literal(
	                         {{"a", "10.0.0.0", false, 1}, {"b", "10.0.0.1", false, 2}})) +
	                 ";",
	         "lease store damaged: chunk 0 of the snapshot of pool 1: its checksum does not "
	         "match"},
	        {"a chunk deleted", "DELETE FROM lease_chunks;",
	         "lease store damaged: the snapshot of pool 1 holds 0 chunks and 0 leases, its "
	         "record says 1 and 2"},
	        {"a snapshot record whose counts do not add up",
	         "UPDATE lease_snapshots SET leases = 3;",
	         "lease store damaged: the snapshot of pool 1 holds 1 chunks and 2 leases, its "
	         "record says 1 and 3"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		std::filesystem::remove(path);
		ASSERT_NO_FATAL_FAILURE(make_compacted(path));
		ASSERT_EQ(run_sql(path, k.edit), "");
		std::vector<std::string> before = lease_rows(path);
		for (int keep : {0, 1}) {
			gwcore_lease_store *s = nullptr;
			ASSERT_EQ(open_with(path, 0, 0, &s), 0) << gwcore_lease_errmsg(nullptr);
			PoolConfig cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
			cfg.keep = keep;
			auto c = cfg.c();
			gwcore_lease_pool *pool = reinterpret_cast<gwcore_lease_pool *>(&cfg);
			EXPECT_EQ(gwcore_lease_attach(s, &c, &pool), GWCORE_LEASE_EFORMAT) << keep;
			EXPECT_EQ(pool, nullptr);
			EXPECT_EQ(gwcore_lease_errmsg(s), k.errmsg) << keep;
			ASSERT_EQ(gwcore_lease_close(s), 0);
			EXPECT_EQ(lease_rows(path), before) << keep;
		}
	}
}

// Two pools in one store, of the same prefixes and the same owners: no
// change to one (a lease taken, given back, a static one, the pool attached
// again with another configuration that drops or keeps leases) touches a
// row of the other, read from the file by a connection of its own.
TEST_F(LeaseOpen, TwoPoolsStayApart)
{
	gwcore_lease_store *s = nullptr;
	ASSERT_EQ(open_with(path, 1, 0, &s), 0);
	std::map<std::string, gwcore_lease_pool *> pools;
	PoolConfig cfg = PoolConfig::of("10.0.0.0/29", "10.1.0.0/28");
	for (const char *name : {"one", "two"}) {
		cfg.name = name;
		auto c = cfg.c();
		ASSERT_EQ(gwcore_lease_attach(s, &c, &pools[name]), 0);
		in46_addr any = addr_of("0.0.0.0"), st = addr_of("10.1.0.4");
		for (const char *owner : {"o1", "o2", "o3"})
			ASSERT_EQ(gwcore_lease_alloc(pools[name], owner, 2, &any, 0, nullptr), 0);
		ASSERT_EQ(gwcore_lease_alloc(pools[name], "s1", 2, &st, 1, nullptr), 0);
	}
	// The pool's record and its leases (every field), as a reader store of
	// its own reads them from the file.
	auto rows_of = [&](const char *name) {
		std::vector<std::string> r =
		        rows(path, std::string("SELECT * FROM pools WHERE name = '") + name + "'");
		gwcore_lease_store *reader = nullptr;
		if (open_with(path, 0, 1, &reader) != 0)
			return std::vector<std::string>{"cannot open a reader"};
		int rc = gwcore_lease_foreach(
		        reader, name,
		        [](const gwcore_lease *l, void *ctx) {
			        static_cast<std::vector<std::string> *>(ctx)->push_back(
			                std::string(reinterpret_cast<const char *>(l->owner),
			                            l->owner_len) +
			                " " + text_of(l->addr) + " " +
			                std::to_string(l->is_static) + " " +
			                std::to_string(l->taken_us) + " " + std::to_string(l->seq) +
			                " " + std::to_string(l->expires_us));
			        return 0;
		        },
		        &r);
		gwcore_lease_close(reader);
		if (rc != 0)
			return std::vector<std::string>{"reading failed: " + std::to_string(rc)};
		std::sort(r.begin() + std::min<size_t>(1, r.size()), r.end());
		return r;
	};
	ASSERT_EQ(rows_of("one").size(), 5u);
	ASSERT_EQ(rows_of("two").size(), 5u);

	struct Step {
		const char *what;
		std::function<int(gwcore_lease_pool *)> change; // on pool "one"
	} steps[] = {
	        {"a new lease",
	         [](gwcore_lease_pool *p) {
		         in46_addr any = addr_of("0.0.0.0");
		         return gwcore_lease_alloc(p, "o4", 2, &any, 0, nullptr);
	         }},
	        {"a named address the other pool's owner holds there",
	         [](gwcore_lease_pool *p) {
		         if (int rc = gwcore_lease_release(p, "o2", 2, nullptr))
			         return rc;
		         in46_addr a = addr_of("10.0.0.1");
		         return gwcore_lease_alloc(p, "o9", 2, &a, 0, nullptr);
	         }},
	        {"a lease given back",
	         [](gwcore_lease_pool *p) { return gwcore_lease_release(p, "o1", 2, nullptr); }},
	        {"a static lease given back and taken by another owner",
	         [](gwcore_lease_pool *p) {
		         if (int rc = gwcore_lease_release(p, "s1", 2, nullptr))
			         return rc;
		         in46_addr st = addr_of("10.1.0.4");
		         return gwcore_lease_alloc(p, "s2", 2, &st, 1, nullptr);
	         }},
	};
	std::vector<std::string> two = rows_of("two");
	for (const Step &step : steps) {
		ASSERT_EQ(step.change(pools["one"]), 0) << step.what;
		EXPECT_EQ(rows_of("two"), two) << step.what;
	}
	ASSERT_EQ(gwcore_lease_close(s), 0);

	// Pool "one" attached again with another configuration, keeping and
	// then dropping what it can no longer hold.
	for (int keep : {1, 0}) {
		s = nullptr;
		ASSERT_EQ(open_with(path, 0, 0, &s), 0);
		PoolConfig moved = PoolConfig::of("10.0.0.0/30", "10.1.0.8/29");
		moved.name = "one";
		moved.keep = keep;
		auto c = moved.c();
		gwcore_lease_pool *p = nullptr;
		ASSERT_EQ(gwcore_lease_attach(s, &c, &p), 0);
		EXPECT_GT(gwcore_lease_unrestored_count(p), 0u);
		ASSERT_EQ(gwcore_lease_close(s), 0);
		EXPECT_EQ(rows_of("two"), two) << "pool one attached again, keep " << keep;
	}
	EXPECT_EQ(rows_of("one").size(), 4u) << "pool one dropped only s2";
}

} // namespace
