// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// What the bare SQLite programs of leasebench share: the lease table they
// write in place, as the store's schema version 3 made it, and the page size
// they take from the store's file.
#ifndef GW_BENCH_LEASE_BARE_H
#define GW_BENCH_LEASE_BARE_H

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace gwbench_lease
{

// The lease table of the store's schema version 3, keys and CHECKs included,
// and the pools table it references, with the one pool (id 1, "bench").
inline constexpr const char *bare_schema_sql =
        "CREATE TABLE pools("
        " id INTEGER PRIMARY KEY,"
        " name TEXT NOT NULL UNIQUE,"
        " family INTEGER NOT NULL CHECK (family IN (4, 6)),"
        " config TEXT NOT NULL);"
        "INSERT INTO pools VALUES (1, 'bench', 4, '');"
        "CREATE TABLE leases("
        " pool INTEGER NOT NULL REFERENCES pools(id),"
        " owner BLOB NOT NULL CHECK (typeof(owner) = 'blob' AND length(owner) BETWEEN 1 AND 128),"
        " addr BLOB NOT NULL CHECK (typeof(addr) = 'blob' AND (length(addr) = 4"
        " OR (length(addr) = 8 AND is_static = 0) OR (length(addr) = 16 AND is_static = 1))),"
        " is_static INTEGER NOT NULL CHECK (is_static IN (0, 1)),"
        " taken_us INTEGER NOT NULL CHECK (typeof(taken_us) = 'integer'),"
        " seq INTEGER NOT NULL CHECK (typeof(seq) = 'integer' AND seq >= 1),"
        " expires_us INTEGER NOT NULL DEFAULT 0 CHECK (typeof(expires_us) = 'integer' AND "
        "expires_us >= 0),"
        " held INTEGER NOT NULL DEFAULT 0 CHECK (held IN (0, 1) AND (held = 0 OR expires_us > "
        "0)),"
        " PRIMARY KEY (pool, owner), UNIQUE (pool, addr)) WITHOUT ROWID;";

// The page size of a database file, as SQLite reads it from its header (0
// when it cannot be read).
inline long page_size_of(const std::string &file)
{
	sqlite3 *db = nullptr;
	sqlite3_stmt *s = nullptr;
	long n = 0;
	if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
	                    nullptr) == SQLITE_OK &&
	    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK &&
	    sqlite3_step(s) == SQLITE_ROW)
		n = sqlite3_column_int(s, 0);
	sqlite3_finalize(s);
	sqlite3_close(db);
	return n;
}

} // namespace gwbench_lease

// The median of v (the mean of the middle two of an even count; 0 when
// empty), for both parts' rounds.
inline double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

#endif
