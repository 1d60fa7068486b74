// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Files of the SQLite lease store's earlier schemas: read as they are by a
// reader, brought to the current version at the first open for writing in
// one transaction (a crash half-way leaves the old version), refused and
// left as they were when their rows break the current schema. The files are
// made and read with SQLite directly, as an earlier release wrote them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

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

std::vector<std::string> rows(const std::string &file, const std::string &query)
{
	return sql_rows(file, query);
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
};

// Every lease of the file, each field, as a reader store reads it:
// "owner address is_static taken_us seq expires_us held", by owner.
std::vector<std::string> read_leases(const std::string &file)
{
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.read_only = 1;
	gwcore_lease_store *reader = nullptr;
	if (gwcore_lease_open(&reader, ("sqlite:" + file).c_str(), &o) != 0)
		return {std::string("cannot open a reader: ") + gwcore_lease_errmsg(nullptr)};
	std::vector<std::string> r;
	int rc = gwcore_lease_foreach(
	        reader, nullptr,
	        [](const gwcore_lease *l, void *ctx) {
		        static_cast<std::vector<std::string> *>(ctx)->push_back(
		                std::string(reinterpret_cast<const char *>(l->owner),
		                            l->owner_len) +
		                " " + text_of(l->addr) + " " + std::to_string(l->is_static) + " " +
		                std::to_string(l->taken_us) + " " + std::to_string(l->seq) + " " +
		                std::to_string(l->expires_us) + " " + std::to_string(l->held));
		        return 0;
	        },
	        &r);
	gwcore_lease_close(reader);
	if (rc != 0)
		return {"reading failed: " + std::to_string(rc)};
	std::sort(r.begin(), r.end());
	return r;
}

// The leases of the files below as their rows hold them.
const std::vector<std::string> a_and_b = {"a 10.0.0.5 0 11 1 0 0", "b 10.1.0.3 1 12 3 0 0"};

// A file of the current version holds no lease table any more, and its
// change log refuses a row no store writes.
void expect_current_schema(const std::string &file)
{
	EXPECT_EQ(sql_rows(file, "PRAGMA user_version"), std::vector<std::string>{"int:4 "});
	EXPECT_EQ(sql_rows(file, "SELECT name FROM sqlite_schema WHERE name = 'leases'"),
	          std::vector<std::string>{});
	EXPECT_EQ(sql_code(file, "INSERT INTO lease_log VALUES (1, 9, 'c')"),
	          SQLITE_CONSTRAINT_CHECK)
	        << "the constraints of the current version hold";
}

// The lease table of version 1, as files of the earlier schema hold it.
const char *const leases_v1 = "CREATE TABLE leases("
                              " pool INTEGER NOT NULL REFERENCES pools(id),"
                              " owner BLOB NOT NULL,"
                              " addr BLOB NOT NULL,"
                              " is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"
                              " taken_us INTEGER NOT NULL,"
                              " seq INTEGER NOT NULL,"
                              " PRIMARY KEY (pool, owner),"
                              " UNIQUE (pool, addr)) WITHOUT ROWID;";

// A store of version 1 at file: its tables, its pool and rows, written in
// WAL mode as the earlier release wrote them.
std::string make_v1(const std::string &file, const std::string &rows_sql)
{
	return run_sql(file, std::string("PRAGMA journal_mode=WAL; BEGIN;"
	                                 "CREATE TABLE store_meta("
	                                 " id INTEGER PRIMARY KEY CHECK (id = 1),"
	                                 " last_seq INTEGER NOT NULL);"
	                                 "INSERT INTO store_meta VALUES (1, 3);"
	                                 "CREATE TABLE pools("
	                                 " id INTEGER PRIMARY KEY,"
	                                 " name TEXT NOT NULL UNIQUE,"
	                                 " family INTEGER NOT NULL CHECK (family IN (4, 6)),"
	                                 " config TEXT NOT NULL);") +
	                             leases_v1 +
	                             "INSERT INTO pools VALUES (1, 'pool0', 4,"
	                             " '10.0.0.0/24 static=10.1.0.0/28 flags=0 blacklist=-');" +
	                             rows_sql +
	                             "PRAGMA application_id = 1735879795;"
	                             "PRAGMA user_version = 1; COMMIT;");
}

// A file of version 1 is brought to the current version at its first open
// for writing, its leases unchanged and restored; one whose rows break the
// current schema is refused and stays at version 1. A reader reads version
// 1 as it is.
TEST_F(LeaseOpen, AVersion1FileIsBroughtToTheCurrentSchema)
{
	const std::string good_rows =
	        "INSERT INTO leases VALUES (1, x'61', x'0a000005', 0, 11, 1);"
	        "INSERT INTO leases VALUES (1, x'62', x'0a010003', 1, 12, 3);";
	ASSERT_EQ(make_v1(path, good_rows), "");
	const std::string select = "SELECT pool, owner, addr, is_static, taken_us, seq FROM leases"
	                           " ORDER BY owner";
	std::vector<std::string> before = rows(path, select);
	ASSERT_EQ(before.size(), 2u);

	gwcore_lease_store *s = nullptr;
	ASSERT_EQ(open_with(path, 0, 1, &s), 0) << gwcore_lease_errmsg(nullptr);
	EXPECT_EQ(stored_leases(s), (std::map<std::string, std::string>{{"a", "10.0.0.5"},
	                                                                {"b", "10.1.0.3 static"}}));
	ASSERT_EQ(gwcore_lease_close(s), 0);
	EXPECT_EQ(rows(path, "PRAGMA user_version"), std::vector<std::string>{"int:1 "})
	        << "a reader changed the file";

	s = nullptr;
	ASSERT_EQ(open_with(path, 0, 0, &s), 0) << gwcore_lease_errmsg(nullptr);
	PoolConfig cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
	auto c = cfg.c();
	gwcore_lease_pool *pool = nullptr;
	ASSERT_EQ(gwcore_lease_attach(s, &c, &pool), 0) << gwcore_lease_errmsg(s);
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
	EXPECT_EQ(gwcore_lease_last_seq(s), 3u);
	EXPECT_EQ(pool_agrees(s, pool), "");
	ASSERT_EQ(gwcore_lease_close(s), 0);
	ASSERT_EQ(read_leases(path), a_and_b);
	expect_current_schema(path);

	// An earlier release's store not closed cleanly: its id and version wait
	// in the log (the database file's header has none yet).
	std::string crashed = dir.file("crashed.db");
	std::string copy = dir.file("crashed-copy.db");
	{
		sqlite3 *db = nullptr;
		// This connection, open throughout, keeps the log from being
		// checkpointed at the writers' close: the files copied then are
		// those a crash leaves.
		ASSERT_EQ(sqlite3_open(crashed.c_str(), &db), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(db,
		                       "PRAGMA journal_mode=WAL; BEGIN;"
		                       "SELECT count(*) FROM sqlite_schema;",
		                       nullptr, nullptr, nullptr),
		          SQLITE_OK);
		ASSERT_EQ(make_v1(crashed, ""), "");
		ASSERT_EQ(run_sql(crashed, good_rows), "");
		fs::copy_file(crashed, copy);
		fs::copy_file(crashed + "-wal", copy + "-wal");
		sqlite3_close(db);
	}
	ASSERT_EQ(contents(copy).substr(68, 4), std::string(4, '\0'))
	        << "the id is in the log only";
	s = nullptr;
	ASSERT_EQ(open_with(copy, 0, 0, &s), 0) << gwcore_lease_errmsg(nullptr);
	EXPECT_EQ(stored_leases(s), (std::map<std::string, std::string>{{"a", "10.0.0.5"},
	                                                                {"b", "10.1.0.3 static"}}));
	ASSERT_EQ(gwcore_lease_close(s), 0);
	EXPECT_EQ(rows(copy, "PRAGMA user_version"), std::vector<std::string>{"int:4 "});
	EXPECT_EQ(read_leases(copy), a_and_b);

	// Rows of version 1 that break version 2: refused, the file as it was.
	std::string bad = dir.file("bad.db");
	ASSERT_EQ(make_v1(bad, "INSERT INTO leases VALUES (1, 'a', x'0a000005', 0, 11, 1);"), "");
	std::vector<std::string> bad_before = rows(bad, select);
	s = nullptr;
	EXPECT_EQ(open_with(bad, 0, 0, &s), GWCORE_LEASE_EFORMAT);
	EXPECT_EQ(s, nullptr);
	EXPECT_NE(std::string(gwcore_lease_errmsg(nullptr))
	                  .find("lease store of version 1 not brought to version 4: CHECK "
	                        "constraint failed"),
	          std::string::npos)
	        << gwcore_lease_errmsg(nullptr);
	EXPECT_EQ(rows(bad, "PRAGMA user_version"), std::vector<std::string>{"int:1 "});
	EXPECT_EQ(rows(bad, select), bad_before);
}

// The lease table of version 2, as files of that schema hold it.
const char *const leases_v2 =
        "CREATE TABLE leases("
        " pool INTEGER NOT NULL REFERENCES pools(id),"
        " owner BLOB NOT NULL CHECK (typeof(owner) = 'blob' AND length(owner) BETWEEN 1 AND 128),"
        " addr BLOB NOT NULL CHECK (typeof(addr) = 'blob' AND (length(addr) = 4"
        " OR (length(addr) = 8 AND is_static = 0) OR (length(addr) = 16 AND is_static = 1))),"
        " is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"
        " taken_us INTEGER NOT NULL CHECK (typeof(taken_us) = 'integer'),"
        " seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),"
        " PRIMARY KEY (pool, owner), UNIQUE (pool, addr)) WITHOUT ROWID;";

// A file of version 2 (leases without ends, no recorded definitions) is read
// as it is by a reader and brought to the current version at its first open
// for writing, in one transaction: its leases unchanged, without an end and
// none held. Until the pool is attached again its configuration text stands
// for its definition: attached by it, the pool restores every lease, and the
// definition is recorded.
TEST_F(LeaseOpen, AVersion2FileIsBroughtToTheCurrentSchema)
{
	ASSERT_EQ(run_sql(path,
	                  std::string("PRAGMA journal_mode=WAL; BEGIN;"
	                              "CREATE TABLE store_meta("
	                              " id INTEGER PRIMARY KEY CHECK (id = 1),"
	                              " last_seq INTEGER NOT NULL);"
	                              "INSERT INTO store_meta VALUES (1, 3);"
	                              "CREATE TABLE pools("
	                              " id INTEGER PRIMARY KEY,"
	                              " name TEXT NOT NULL UNIQUE,"
	                              " family INTEGER NOT NULL CHECK (family IN (4, 6)),"
	                              " config TEXT NOT NULL);") +
	                          leases_v2 +
	                          "INSERT INTO pools VALUES (1, 'pool0', 4,"
	                          " '10.0.0.0/24 static=10.1.0.0/28 flags=0 blacklist=10.0.0.9');"
	                          "INSERT INTO leases VALUES (1, x'61', x'0a000005', 0, 11, 1);"
	                          "INSERT INTO leases VALUES (1, x'62', x'0a010003', 1, 12, 3);"
	                          "PRAGMA application_id = 1735879795;"
	                          "PRAGMA user_version = 2; COMMIT;"),
	          "");
	const std::string select = "SELECT pool, owner, addr, is_static, taken_us, seq FROM leases"
	                           " ORDER BY owner";
	std::vector<std::string> before = rows(path, select);
	ASSERT_EQ(before.size(), 2u);

	gwcore_lease_store *s = nullptr;
	ASSERT_EQ(open_with(path, 0, 1, &s), 0) << gwcore_lease_errmsg(nullptr);
	std::vector<std::string> seen;
	ASSERT_EQ(gwcore_lease_foreach(
	                  s, nullptr,
	                  [](const gwcore_lease *l, void *ctx) -> int {
		                  static_cast<std::vector<std::string> *>(ctx)->push_back(
		                          text_of(l->addr) + " " + std::to_string(l->expires_us) +
		                          " " + std::to_string(l->held));
		                  return 0;
	                  },
	                  &seen),
	          0);
	EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.5 0 0", "10.1.0.3 0 0"}));
	ASSERT_EQ(gwcore_lease_close(s), 0);
	EXPECT_EQ(rows(path, "PRAGMA user_version"), std::vector<std::string>{"int:2 "})
	        << "a reader changed the file";

	s = nullptr;
	ASSERT_EQ(open_with(path, 0, 0, &s), 0) << gwcore_lease_errmsg(nullptr);
	expect_current_schema(path);
	// Unchanged, without an end and none held.
	EXPECT_EQ(read_leases(path), a_and_b);
	EXPECT_EQ(rows(path, "SELECT count(*) FROM pool_defs"), std::vector<std::string>{"int:0 "});
	gwcore_lease_pool *pool = nullptr;
	EXPECT_EQ(gwcore_lease_attach_recorded(s, "pool1", &pool), GWCORE_LEASE_ENOENT);
	ASSERT_EQ(gwcore_lease_attach_recorded(s, "pool0", &pool), 0) << gwcore_lease_errmsg(s);
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
	EXPECT_EQ(pool_agrees(s, pool), "");
	in46_addr nine = addr_of("10.0.0.9");
	gwcore_lease l;
	EXPECT_EQ(gwcore_lease_alloc(pool, "c", 1, &nine, 0, &l), 0);
	EXPECT_NE(text_of(l.addr), "10.0.0.9") << "the blacklist as recorded";
	ASSERT_EQ(gwcore_lease_close(s), 0);
	EXPECT_EQ(rows(path, "SELECT definition, keep_unrestorable, lifetime_s, hold_down_s"
	                     " FROM pool_defs"),
	          std::vector<std::string>{"text:31302e302e302e302f3234207374617469633d31302e312e"
	                                   "302e302f323820666c6167733d3020626c61636b6c6973743d"
	                                   "31302e302e302e392f3332 int:0 int:0 int:0 "});
}

} // namespace
