// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Shared pieces of the lease store's tests: a temporary folder, a pool
// configuration from text, the leases of a store as a map, and the check
// that a rebuilt pool agrees member by member with the store.
#ifndef GW_TEST_LEASE_HELPERS_H
#define GW_TEST_LEASE_HELPERS_H

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gwcore/lease.h>

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir
{
      public:
	TempDir()
	{
		std::string templ =
		        (std::filesystem::temp_directory_path() / "gwlease.XXXXXX").string();
		if (!mkdtemp(templ.data()))
			std::abort();
		path_ = templ;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string file(const std::string &name) const
	{
		return path_ + "/" + name;
	}

      private:
	std::string path_;
};

// A pool configuration with its prefixes kept alive beside it.
struct PoolConfig {
	std::string name = "pool0";
	in46_prefix dyn{}, stat{};
	bool has_dyn = false, has_stat = false;
	int flags = 0;
	std::vector<in46_prefix> blacklist;
	int keep = 0;

	// dyn or stat "" for none; blacklist of address texts.
	static PoolConfig of(const std::string &dyn, const std::string &stat = "", int flags = 0,
	                     const std::vector<std::string> &blacklist = {});
	gwcore_lease_pool_config c() const;
};

in46_addr addr_of(const std::string &text);
std::string text_of(const in46_addr &a);

// owner -> "address" (and " static" for a static lease) of every lease the
// store records for pool (through gwcore_lease_foreach()).
std::map<std::string, std::string> stored_leases(gwcore_lease_store *store,
                                                 const char *pool = nullptr);

// "" when the attached pool's members in use are exactly the store's leases
// (each found by address and owner, no member in use without a lease, no
// address twice) and the pool holds together; else the first difference.
std::string pool_agrees(gwcore_lease_store *store, gwcore_lease_pool *pool,
                        const std::string &name = "pool0");

// The file as another program sees it, through a connection of its own: sql
// run ("" or SQLite's message); its extended result code (SQLITE_OK when it
// ran); every row of query, each value as its type and its bytes in hex (an
// integer in decimal): "int:3 blob:0a000005 ".
std::string run_sql(const std::string &file, const std::string &sql);
int sql_code(const std::string &file, const std::string &sql);
std::vector<std::string> sql_rows(const std::string &file, const std::string &query);

// A record of a change-log row's or a snapshot chunk's body: a lease, or an
// erase of the owner's lease (addr "").
struct BodyRecord {
	std::string owner;
	std::string addr;
	bool is_static = false;
	uint64_t seq = 1;
	int64_t expires_us = 0;
	bool held = false;
};

// The body of those records as the store writes it, its checksum right, as
// an SQL blob literal (x'...'): what an edit of the file that the checksum
// cannot tell from the store's own writing would put there.
std::string body_literal(const std::vector<BodyRecord> &records);

#endif
