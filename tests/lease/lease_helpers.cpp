// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "lease_helpers.h"

#include <cstring>
#include <set>
#include <stdexcept>

#include <gwcore/ippool.h>
#include <sqlite3.h>

#include "pool_check.h"
#include "sqlite_log.h"

// Test support that moves between plain text and the lease library's structures, then checks what
// the library and its database hold. Prefix and address text is parsed in one place, which throws
// on bad input, so configurations and single addresses fail alike. The agreement check walks the
// pool's members first, then the recorded leases, comparing both as text. The SQL helpers open and
// close a connection on each call, so no handle is shared between calls.
static in46_prefix prefix_of(const std::string &text)
{
	in46_prefix p{};
	size_t len = 0;
	if (ippool_aton(&p.addr, &len, text.c_str(), 0) != 0)
		throw std::runtime_error("bad prefix text " + text);
	p.prefixlen = static_cast<uint8_t>(len);
	return p;
}

PoolConfig PoolConfig::of(const std::string &dyn, const std::string &stat, int flags,
                          const std::vector<std::string> &blacklist)
{
	PoolConfig c;
	if (!dyn.empty())
		c.dyn = prefix_of(dyn), c.has_dyn = true;
	if (!stat.empty())
		c.stat = prefix_of(stat), c.has_stat = true;
	c.flags = flags;
	for (const std::string &b : blacklist)
		c.blacklist.push_back(prefix_of(b));
	return c;
}

// The result borrows pointers into this object: the name, both prefixes and the blacklist array.
// The PoolConfig must therefore outlive the returned struct and stay unchanged while it is in use.
gwcore_lease_pool_config PoolConfig::c() const
{
	gwcore_lease_pool_config cfg{};
	cfg.size = sizeof(cfg);
	cfg.name = name.c_str();
	cfg.dyn = has_dyn ? &dyn : nullptr;
	cfg.stat = has_stat ? &stat : nullptr;
	cfg.flags = flags;
	cfg.blacklist = blacklist.empty() ? nullptr : blacklist.data();
	cfg.blacklist_size = blacklist.size();
	cfg.keep_unrestorable = keep;
	return cfg;
}

in46_addr addr_of(const std::string &text)
{
	return prefix_of(text).addr;
}

std::string text_of(const in46_addr &a)
{
	return in46a_ntoa(&a);
}

// Keys are "pool/owner", so the same owner may appear in two pools, but a repeat within one pool
// makes emplace fail and the callback return 1.
static int collect(const gwcore_lease *l, void *ctx)
{
	auto *m = static_cast<std::map<std::string, std::string> *>(ctx);
	std::string owner(reinterpret_cast<const char *>(l->owner), l->owner_len);
	std::string value = text_of(l->addr) + (l->is_static ? " static" : "");
	if (!m->emplace(std::string(l->pool) + "/" + owner, value).second)
		return 1; // an owner twice in one pool
	return 0;
}

std::map<std::string, std::string> stored_leases(gwcore_lease_store *store, const char *pool)
{
	std::map<std::string, std::string> all;
	if (gwcore_lease_foreach(store, pool, collect, &all) != 0)
		throw std::runtime_error("reading the leases failed");
	std::map<std::string, std::string> out;
	// Cuts at the first slash only, so an owner containing one survives: "pool0/a/b" becomes
	// "a/b".
	for (auto &[k, v] : all)
		out.emplace(k.substr(k.find('/') + 1), v);
	return out;
}

std::string pool_agrees(gwcore_lease_store *store, gwcore_lease_pool *pool, const std::string &name)
{
	const ippool *p = gwcore_lease_ippool(pool);
	// Owners of kept unrestored leases not given back since: a member in use
	// for one holds its address back (the member itself, or the /64 holding
	// a kept IPv6 address).
	std::set<std::string> kept_owners;
	std::vector<in46_addr> kept_addrs;
	for (size_t i = 0; i < gwcore_lease_unrestored_count(pool); ++i) {
		gwcore_lease_unrestored u;
		gwcore_lease_unrestored_at(pool, i, &u);
		gwcore_lease now;
		// A kept lease counts only while its owner can still be found in the pool.
		if (u.kept &&
		    gwcore_lease_find_owner(pool, u.lease.owner, u.lease.owner_len, &now) == 0) {
			kept_owners.insert(std::string(reinterpret_cast<char *>(u.lease.owner),
			                               u.lease.owner_len));
			kept_addrs.push_back(u.lease.addr);
		}
	}
	// Matches an 8-byte member, a /64, against a 16-byte kept address by comparing the first 8
	// bytes. A kept address of another length never matches here.
	auto holds_kept = [&](const ippool_member *m) {
		for (const in46_addr &a : kept_addrs)
			if (m->addr.len == 8 && a.len == 16 &&
			    std::memcmp(&m->addr.v6, &a.v6, 8) == 0)
				return true;
		return false;
	};
	// Counts members in use on account of a kept lease. Each is also in held, so the subtraction
	// further down cannot wrap.
	size_t blocked = 0;
	std::vector<const ippool_member *> held;
	std::set<std::string> addresses;
	for (uint32_t i = 0; i < p->listsize; ++i) {
		const ippool_member *m = &p->members[i];
		if (!m->inuse)
			continue;
		gwcore_lease l;
		// A member without a lease at its own address is accepted only if it covers a kept
		// address. Otherwise control falls through to the lookup below, which reports it.
		if (gwcore_lease_find_addr(pool, &m->addr, &l) != 0 && holds_kept(m)) {
			if (!addresses.insert(text_of(m->addr)).second)
				return "address " + text_of(m->addr) + " in use twice";
			held.push_back(m);
			++blocked;
			continue;
		}
		if (gwcore_lease_find_addr(pool, &m->addr, &l) != 0)
			return "member " + text_of(m->addr) + " in use without a lease";
		if (l.pool != name)
			return "member " + text_of(m->addr) + " found in pool " + l.pool;
		if (!in46a_equal(&l.addr, &m->addr))
			return "member " + text_of(m->addr) + " found as " + text_of(l.addr);
		if (!addresses.insert(text_of(m->addr)).second)
			return "address " + text_of(m->addr) + " in use twice";
		held.push_back(m);
		// Adds 0 or 1, since the owners are a set: a member leased directly to a kept owner is
		// blocked too.
		blocked += kept_owners.count(
		        std::string(reinterpret_cast<char *>(l.owner), l.owner_len));
	}
	std::string fault = pool_check(p, held);
	if (!fault.empty())
		return "pool: " + fault;
	// Every recorded lease is a member in use, or a kept unrestored one.
	auto stored = stored_leases(store, name.c_str());
	// Ordinary members give one record each, and each kept owner adds one whether or not a member
	// blocks its address. With three ordinary members and one /64 in use for a kept address, held
	// is 4, blocked 1 and kept 1, so 4 records are expected.
	if (stored.size() != held.size() - blocked + kept_owners.size())
		return std::to_string(stored.size()) + " leases recorded, " +
		       std::to_string(held.size()) + " members in use";
	// The other direction: a matching count alone would not show that the owners and addresses
	// match.
	for (auto &[owner, value] : stored) {
		gwcore_lease l;
		if (gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l) != 0)
			return "recorded owner " + owner + " unknown to the pool";
		if (text_of(l.addr) + (l.is_static ? " static" : "") != value)
			return "owner " + owner + " holds " + text_of(l.addr) + ", recorded " +
			       value;
	}
	return "";
}

// Run sql on file through a connection of its own; "" or SQLite's message.
std::string run_sql(const std::string &file, const std::string &sql)
{
	sqlite3 *db = nullptr;
	if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
	                    nullptr) != SQLITE_OK) {
		// SQLite usually hands back a handle even when opening fails, so it must be closed here as
		// well.
		sqlite3_close(db);
		return "cannot open " + file;
	}
	char *msg = nullptr;
	int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
	// The message is copied into the string before sqlite3_free releases it.
	std::string out = rc == SQLITE_OK ? "" : msg ? msg : "error";
	sqlite3_free(msg);
	sqlite3_close(db);
	return out;
}

// The extended result code of sql on file (SQLITE_OK when it ran).
int sql_code(const std::string &file, const std::string &sql)
{
	sqlite3 *db = nullptr;
	sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
	// Must precede the exec, or only the primary code would come back.
	sqlite3_extended_result_codes(db, 1);
	int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
	sqlite3_close(db);
	return rc;
}

// Every row of query on file, each value as its type and its bytes in hex
// (an integer in decimal),
// read by a connection of its own (beside a writer, as another reader).
std::vector<std::string> sql_rows(const std::string &file, const std::string &query)
{
	sqlite3 *db = nullptr;
	std::vector<std::string> out;
	if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
		sqlite3_close(db);
		return {"cannot open"};
	}
	sqlite3_stmt *s = nullptr;
	if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) != SQLITE_OK) {
		sqlite3_close(db);
		return {std::string("cannot prepare: ") + query};
	}
	static const char hex[] = "0123456789abcdef";
	while (sqlite3_step(s) == SQLITE_ROW) {
		std::string row;
		for (int i = 0; i < sqlite3_column_count(s); ++i) {
			// Indexed by SQLite's type codes, 1 for integer to 5 for null; slot 0 is filler.
			static const char *const types[] = {"?",    "int",  "real",
			                                    "text", "blob", "null"};
			row += types[sqlite3_column_type(s, i)];
			row += ':';
			if (sqlite3_column_type(s, i) == SQLITE_INTEGER) {
				row += std::to_string(sqlite3_column_int64(s, i)) + ' ';
				continue;
			}
			const auto *b =
			        static_cast<const unsigned char *>(sqlite3_column_blob(s, i));
			// The length is read after the blob call, which may convert the value: a real 1.5
			// comes out as the hex of its text, "real:312e35 ". A null has zero bytes, giving
			// "null: ".
			for (int j = 0; j < sqlite3_column_bytes(s, i); ++j)
				row += hex[b[j] >> 4], row += hex[b[j] & 15];
			row += ' ';
		}
		out.push_back(row);
	}
	sqlite3_finalize(s);
	sqlite3_close(db);
	return out;
}

std::string body_literal(const std::vector<BodyRecord> &records)
{
	gwcore::lease_detail::record_writer w;
	for (const BodyRecord &r : records) {
		if (r.addr.empty()) {
			w.erase(r.owner);
			continue;
		}
		gwcore::lease_detail::stored_lease l;
		l.owner = r.owner;
		l.addr = addr_of(r.addr);
		l.is_static = r.is_static;
		// BodyRecord has no field for this, so every lease gets the same fixed value.
		l.taken_us = 1;
		l.seq = r.seq;
		l.expires_us = r.expires_us;
		l.held = r.held;
		w.put(l);
	}
	static const char hex[] = "0123456789abcdef";
	std::string out = "x'";
	// Unsigned bytes keep both table indexes within 0 to 15; byte 0x0a becomes "0a".
	for (unsigned char ch : w.finish())
		out += hex[ch >> 4], out += hex[ch & 15];
	return out + "'";
}
