// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's listings: every recorded lease, and each pool with its
// counts, read from the database (the pools need not be attached).
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include <gwcore/ippool.h>

#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{
namespace
{

// The record of a stored row, for the public record of it.
held held_of(const stored_lease &l)
{
	return held{nullptr, l.addr, l.is_static, l.taken_us, l.seq, nullptr, l.expires_us, l.held};
}

// One pool's counts, as the listing of pools gives them; the counts of what
// this handle did, when it attached the pool.
int pool_stats(const sqlite_store &s, const stored_pool &p, gwcore_lease_pool_stats &st)
{
	std::memset(&st, 0, sizeof(st));
	st.size = sizeof(st);
	std::memcpy(st.pool, p.name.data(), std::min(p.name.size(), sizeof(st.pool) - 1));
	st.family = p.family;
	std::memcpy(st.config, p.config.data(), std::min(p.config.size(), sizeof(st.config) - 1));
	st.lifetime_s = p.lifetime_s;
	st.hold_down_s = p.hold_down_s;
	if (auto *a = static_cast<const sqlite_pool *>(s.attached(p.name.c_str())))
		st.renewed = a->renewed, st.reclaimed = a->reclaimed;
	int64_t now = s.clock();
	return s.be->each_lease(p.id, [&](const stored_lease &l) -> int {
		if (l.held) {
			++st.held;
			return 0;
		}
		if (l.expires_us && l.expires_us <= now)
			++st.expired;
		++(l.is_static ? st.static_leases : st.dynamic_leases);
		if (!st.oldest_us || l.taken_us < st.oldest_us)
			st.oldest_us = l.taken_us;
		if (l.taken_us > st.newest_us)
			st.newest_us = l.taken_us;
		return 0;
	});
}

} // namespace

int sqlite_store::foreach_lease(const char *pool_name, gwcore_lease_visit_fn fn, void *ctx)
{
	// The pending batch is read too, numbered as far as it goes.
	if (pending)
		be->set_seq(last);
	sqlite_pool view; // only its name is used by fill_lease
	int rc = be->each_pool([&](const stored_pool &p) -> int {
		if (pool_name && p.name != pool_name)
			return 0;
		view.rec = p;
		return be->each_lease(p.id, [&](const stored_lease &l) -> int {
			gwcore_lease lease;
			fill_lease(&lease, &view, l.owner, held_of(l));
			return fn(&lease, ctx);
		});
	});
	if (rc <= -1001 && rc >= -1014)
		err = be->errmsg();
	return rc;
}

int sqlite_store::foreach_pool(gwcore_lease_pool_fn fn, void *ctx)
{
	if (pending)
		be->set_seq(last);
	int rc = be->each_pool([&](const stored_pool &p) -> int {
		gwcore_lease_pool_stats st;
		int r = pool_stats(*this, p, st);
		return r != 0 ? r : fn(&st, ctx);
	});
	if (rc <= -1001 && rc >= -1014)
		err = be->errmsg();
	return rc;
}

void sqlite_store::get_stats(gwcore_lease_store_stats &out) const
{
	out.changes = changes;
	out.batches = batches;
	log_figures f = be->figures();
	out.log_changes = f.log_changes;
	out.compactions = f.compactions;
	int64_t now = clock();
	for (const auto &[name, p] : pools) {
		out.renewed += p->renewed;
		out.reclaimed += p->reclaimed;
		for (const auto &[owner, h] : p->by_owner) {
			if (h.hold) {
				++out.held;
				continue;
			}
			out.expired += is_expired(h, now) ? 1 : 0;
			if (!out.oldest_us || h.taken_us < out.oldest_us)
				out.oldest_us = h.taken_us;
		}
	}
}

namespace
{

// A prefix as the definition's text writes it ("10.0.0.0/8"), or an address
// alone (a whole-length prefix, as the configuration text of a file of an
// earlier version writes the blacklist).
bool parse_prefix(const std::string &t, in46_prefix &out)
{
	size_t len = 0;
	out = in46_prefix{};
	if (ippool_aton(&out.addr, &len, t.c_str(), 0) != 0)
		return false;
	out.prefixlen = static_cast<uint8_t>(len);
	return true;
}

// The value of "key=VALUE" in word, false when word is not of key.
bool value_of(const std::string &word, const char *key, std::string &value)
{
	size_t n = std::strlen(key);
	if (word.compare(0, n, key) != 0 || word.size() <= n || word[n] != '=')
		return false;
	value = word.substr(n + 1);
	return true;
}

// "DYN|- static=STAT|- flags=N blacklist=P,P|-" into d; words after those
// (the lifetimes of a configuration text) are not the definition's.
bool parse_definition(const std::string &text, pool_definition &d)
{
	std::istringstream in(text);
	std::string dyn, word, v;
	if (!(in >> dyn) || (dyn != "-" && !(d.has_dyn = parse_prefix(dyn, d.dyn))))
		return false;
	if (!(in >> word) || !value_of(word, "static", v) ||
	    (v != "-" && !(d.has_stat = parse_prefix(v, d.stat))))
		return false;
	if (!(in >> word) || !value_of(word, "flags", v) || v.empty() ||
	    v.find_first_not_of("0123456789") != std::string::npos)
		return false;
	d.flags = std::stoi(v);
	if (!(in >> word) || !value_of(word, "blacklist", v))
		return false;
	std::istringstream list(v == "-" ? "" : v);
	for (std::string item; std::getline(list, item, ',');) {
		in46_prefix b;
		if (!parse_prefix(item, b))
			return false;
		d.blacklist.push_back(b);
	}
	return d.has_dyn || d.has_stat;
}

} // namespace

// The definition last attached; a file of an earlier version not attached
// since records only the configuration text, which says the same but for
// the blacklist's prefix lengths (taken as whole addresses).
int sqlite_store::definition(const char *name, pool_definition &out)
{
	stored_pool p;
	bool found = false;
	int rc = be->find_pool(name, p, found);
	if (rc != 0) {
		err = be->errmsg();
		return rc;
	}
	if (!found) {
		err = std::string("no pool ") + name + " recorded in the store";
		return GWCORE_LEASE_ENOENT;
	}
	out = pool_definition{};
	if (!parse_definition(p.definition.empty() ? p.config : p.definition, out)) {
		err = "lease store damaged: the definition of pool " + p.name + " cannot be read";
		return GWCORE_LEASE_EFORMAT;
	}
	out.name = p.name;
	out.family = p.family;
	out.keep_unrestorable = p.keep_unrestorable;
	out.lifetime_s = p.lifetime_s;
	out.hold_down_s = p.hold_down_s;
	return 0;
}

} // namespace gwcore::lease_detail
