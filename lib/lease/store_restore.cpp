// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite store's attach: a pool rebuilt from its configuration, its
// recorded leases taken again (restore), and the ones the configuration can
// no longer hold kept or dropped.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gwcore/debug.h>
#include <gwcore/lease.h>

#include "sqlite_store.h"

namespace gwcore::lease_detail
{
namespace
{

// The level of the unrestored-lease lines: a notice, above the pool's notes.
constexpr unsigned log_level_unrestored = 5;

// The prefixes, flags and blacklist as text, the blacklist's entries as
// addresses (the configuration's text) or as whole prefixes (the definition's).
std::string ranges_text(const gwcore_lease_pool_config *cfg, bool whole_prefixes)
{
	std::string t;
	t += cfg->dyn ? in46p_ntoa(cfg->dyn) : "-";
	t += " static=";
	t += cfg->stat ? in46p_ntoa(cfg->stat) : "-";
	t += " flags=" + std::to_string(cfg->flags);
	t += " blacklist=";
	for (size_t i = 0; i < cfg->blacklist_size; ++i) {
		if (i)
			t += ',';
		t += whole_prefixes ? in46p_ntoa(&cfg->blacklist[i])
		                    : in46a_ntoa(&cfg->blacklist[i].addr);
	}
	if (!cfg->blacklist_size)
		t += '-';
	return t;
}

// "10.0.0.0/8 static=10.1.0.0/24 flags=3 blacklist=10.0.0.7,10.0.0.9"
std::string config_text(const gwcore_lease_pool_config *cfg)
{
	std::string t = ranges_text(cfg, false);
	if (cfg->lifetime_s)
		t += " lifetime=" + std::to_string(cfg->lifetime_s);
	if (cfg->hold_down_s)
		t += " hold_down=" + std::to_string(cfg->hold_down_s);
	return t;
}

// The recorded definition's text: as config_text() without the lifetimes
// (recorded as numbers), and the blacklist's prefixes whole.
// "10.0.0.0/8 static=10.1.0.0/24 flags=3 blacklist=10.0.0.7/32,10.0.4.0/22"
std::string definition_text(const gwcore_lease_pool_config *cfg)
{
	return ranges_text(cfg, true);
}

// The printable form of an owner key: itself when it is printable text,
// else "0x" and its bytes in hex.
std::string owner_text(std::string_view owner)
{
	bool printable = true;
	for (unsigned char c : owner)
		printable = printable && c >= 0x21 && c <= 0x7e;
	if (printable)
		return std::string(owner);
	static const char hex[] = "0123456789abcdef";
	std::string t = "0x";
	for (unsigned char c : owner)
		t += hex[c >> 4], t += hex[c & 15];
	return t;
}

// Take the recorded lease l again in pool p. Returns 0, or the cause of the
// failure (the pool's refusal, or -1 when it answered with another address).
int retake(sqlite_pool *p, const stored_lease &l, ippool_member **m)
{
	in46_addr req = request_for(l.addr);
	int rc = ippool_newip(p->ipp, m, &req, l.is_static ? 1 : 0);
	if (rc != 0)
		return rc;
	if (!in46a_equal(&(*m)->addr, &l.addr) || ((*m)->inuse == 2) != l.is_static) {
		ippool_freeip(p->ipp, *m);
		return -1;
	}
	return 0;
}

void log_unrestored(const std::string &owner, const in46_addr &a, int cause)
{
	const char *why = cause == -1 ? "the pool gave another address or refused it"
	                              : gwcore_lease_strerror(cause);
	logp2(DIP, log_level_unrestored, __FILE__, __LINE__, 0,
	      "Lease of %s on %s not restored: %s\n", owner_text(owner).c_str(), in46a_ntoa(&a),
	      why);
}

// Rows that no store writes (an owner twice, an address held by two owners,
// an address of the other family) are damage, refused with damage naming
// them: one of two owners of an address must not pass as a lease the
// configuration could not hold (check_second_owner()). entry is owner's new
// record, made here.
int check_row(sqlite_pool *p, const stored_lease &l,
              owner_index<held>::iterator &entry, std::string &damage)
{
	if (family_of(l.addr) != p->rec.family) {
		damage = "lease store damaged: the lease of " + owner_text(l.owner) + " on " +
		         in46a_ntoa(&l.addr) + " is not of the pool's family";
		return GWCORE_LEASE_EFORMAT;
	}
	auto [it, fresh] = p->by_owner.try_emplace(l.owner);
	if (!fresh) {
		damage = "lease store damaged: " + owner_text(l.owner) +
		         " holds two leases of pool " + p->rec.name;
		return GWCORE_LEASE_EFORMAT;
	}
	entry = it;
	return 0;
}

// A lease whose address the pool did not give back (retake() failed) may be
// the second owner of an address: damage when a record restored or kept
// before holds it (its member points to that record, or a kept lease has
// the address). An address taken again had no such first owner.
int check_second_owner(sqlite_pool *p, const stored_lease &l,
                       owner_index<held>::iterator entry, std::string &damage)
{
	const std::string *first = nullptr;
	ippool_member *m = nullptr;
	in46_addr req = request_for(l.addr);
	if (ippool_getip(p->ipp, &m, &req) == 0 && m && m->inuse && m->userdata &&
	    in46a_equal(&m->addr, &l.addr))
		first = &static_cast<const std::pair<const std::string, held> *>(m->userdata)
		                 ->first;
	else if (auto k = p->kept_by_addr.find(addr_key(l.addr)); k != p->kept_by_addr.end())
		first = &k->second;
	if (!first)
		return 0;
	damage = std::string("lease store damaged: ") + in46a_ntoa(&l.addr) +
	         " recorded for two owners, " + owner_text(*first) + " and " + owner_text(l.owner);
	p->by_owner.erase(entry);
	return GWCORE_LEASE_EFORMAT;
}

// A recorded lease the configuration cannot hold (cause as retake() gives
// it): logged and listed, then kept with its address held back, or
// collected in drop for deleting.
int not_restored(sqlite_pool *p, owner_index<held>::iterator entry,
                 const stored_lease &l, int cause, int keep, std::vector<std::string> &drop)
{
	log_unrestored(l.owner, l.addr, cause);
	gwcore_lease_unrestored u{};
	fill_lease(&u.lease, p, l.owner,
	           held{nullptr, l.addr, l.is_static, l.taken_us, l.seq, nullptr, l.expires_us});
	u.cause = cause;
	u.kept = keep ? 1 : 0;
	p->unrestored.push_back(u);
	if (!keep) {
		drop.push_back(l.owner);
		p->by_owner.erase(entry);
		return 0;
	}
	entry->second =
	        held{nullptr, l.addr, l.is_static, l.taken_us, l.seq, nullptr, l.expires_us};
	p->kept_by_addr.emplace(addr_key(l.addr), l.owner);
	p->kept_order.push_back(l.owner);
	entry->second.blocked = block_address(p, l.addr);
	return 0;
}

// The end a recorded lease or hold gets at attach: a lease bounded by the
// lifetime now (none without one), a hold by the hold-down (0: none left).
int64_t bounded_end(const sqlite_pool *p, const stored_lease &l, int64_t now)
{
	if (l.held) {
		int64_t bound = now + int64_t(p->hold_down_s) * 1000000;
		return p->hold_down_s ? std::min(l.expires_us, bound) : 0;
	}
	int64_t bound = lease_end(p, now);
	return !bound ? 0 : (!l.expires_us || l.expires_us > bound) ? bound : l.expires_us;
}

// A recorded hold: its address taken again for its owner, or, with no
// hold-down now or an address the configuration cannot hold, dropped (a
// hold is no lease to keep or report).
int restore_hold(sqlite_pool *p, owner_index<held>::iterator it,
                 const stored_lease &l, int64_t end, std::vector<std::string> &drop,
                 std::vector<std::string> &rewritten, std::string &damage)
{
	ippool_member *m = nullptr;
	if (!end || retake(p, l, &m) != 0) {
		if (int rc = check_second_owner(p, l, it, damage); rc != 0)
			return rc;
		drop.push_back(l.owner);
		p->by_owner.erase(it);
		return 0;
	}
	it->second = held{m, l.addr, l.is_static, l.taken_us, l.seq, nullptr, end, true};
	m->userdata = &*it;
	if (end != l.expires_us)
		rewritten.push_back(l.owner);
	return 0;
}

// Restore every recorded lease of p; the unrestored ones are kept or
// collected in drop for deleting; damage (check_row()) is refused. The
// records whose end the attach changed are collected in rewritten.
int restore_leases(sqlite_pool *p, int keep, std::vector<std::string> &drop,
                   std::vector<std::string> &rewritten, std::string &damage)
{
	int64_t now = p->sq->clock();
	p->by_owner.reserve(p->sq->be->leases_hint(p->rec.id));
	return p->sq->be->load_leases(p->rec.id, [&](const stored_lease &row) -> int {
		owner_index<held>::iterator it;
		int rc = check_row(p, row, it, damage);
		if (rc != 0)
			return rc;
		int64_t end = bounded_end(p, row, now);
		if (row.held)
			return restore_hold(p, it, row, end, drop, rewritten, damage);
		if (end != row.expires_us)
			rewritten.push_back(row.owner);
		ippool_member *m = nullptr;
		int cause = retake(p, row, &m);
		if (cause != 0) {
			if ((rc = check_second_owner(p, row, it, damage)) != 0)
				return rc;
			stored_lease l = row;
			l.expires_us = end;
			return not_restored(p, it, l, cause, keep, drop);
		}
		it->second = held{m, row.addr, row.is_static, row.taken_us, row.seq, nullptr, end};
		m->userdata = &*it;
		return 0;
	});
}

// Delete the dropped leases, write the ends the attach changed (each a
// change) and record the pool's configuration, durably.
int record_attach(sqlite_pool *p, const std::vector<std::string> &drop,
                  const std::vector<std::string> &rewritten)
{
	sqlite_store *s = p->sq;
	int rc = begin_change(s);
	if (rc == 0)
		rc = s->be->put_pool(p->rec);
	for (size_t i = 0; rc == 0 && i < drop.size(); ++i)
		if ((rc = s->be->erase(p->rec.id, drop[i])) == 0)
			++s->last;
	for (size_t i = 0; rc == 0 && i < rewritten.size(); ++i) {
		auto it = p->by_owner.find(rewritten[i]);
		if (it == p->by_owner.end())
			continue; // unrestored and dropped
		it->second.seq = s->last + 1;
		if ((rc = s->be->update(p->rec.id, row_of(it->first, it->second))) == 0)
			++s->last;
	}
	if (rc != 0)
		return change_failed(s, rc);
	// Without a lifetime or a hold-down no record has an end (bounded_end()).
	if (p->lifetime_s || p->hold_down_s)
		for (const auto &[owner, h] : p->by_owner)
			index_end(p, owner, h);
	return commit_pending(s, nullptr, false);
}

// cfg is the whole record: api.cpp checked the caller's size and filled the
// fields beyond it.
int check_config(const gwcore_lease_pool_config *cfg, int &family)
{
	if (!gwcore::lease_detail::valid_name(cfg->name, GWCORE_LEASE_POOL_NAME_MAX) ||
	    (!cfg->dyn && !cfg->stat))
		return GWCORE_LEASE_EINVAL;
	int fd = cfg->dyn ? family_of(cfg->dyn->addr) : 0;
	int fs = cfg->stat ? family_of(cfg->stat->addr) : 0;
	if ((cfg->dyn && !fd) || (cfg->stat && !fs) || (fd && fs && fd != fs))
		return GWCORE_LEASE_EINVAL;
	if (cfg->blacklist_size && !cfg->blacklist)
		return GWCORE_LEASE_EINVAL;
	family = fd ? fd : fs;
	return 0;
}

// The pool recorded as cfg.name into rec (found), or a new record of it.
// A read waits for a lock as a write does; refused busy, it changed nothing.
int find_recorded(sqlite_store &s, const gwcore_lease_pool_config &cfg, int family,
                  stored_pool &rec, bool &found)
{
	int rc = s.be->find_pool(cfg.name, rec, found);
	if (rc == GWCORE_LEASE_EBUSY) {
		s.err = s.be->errmsg() + " (the database is locked by another client)";
		return rc;
	}
	if (rc != 0)
		return store_fail(&s, rc);
	if (found && rec.family != family) {
		s.err = std::string("pool ") + cfg.name + " is an IPv" +
		        std::to_string(rec.family) + " pool, the configuration IPv" +
		        std::to_string(family);
		return GWCORE_LEASE_EFAMILY;
	}
	if (!found) {
		rec.name = cfg.name;
		rec.family = family;
	}
	return 0;
}

// Whether the store can attach cfg at all, its family set when it can.
int refuse_attach(sqlite_store &s, const gwcore_lease_pool_config &cfg, int &family)
{
	if (check_config(&cfg, family) != 0 || s.opts.read_only) {
		s.err = "bad pool configuration or a read-only store";
		return GWCORE_LEASE_EINVAL;
	}
	if (cfg.block_len) {
		s.err = "block_len is an option of postgresql:// stores";
		return GWCORE_LEASE_EINVAL;
	}
	if (s.failed)
		return refuse_failed(&s);
	if (s.pools.count(cfg.name)) {
		s.err = std::string("pool ") + cfg.name + " is attached already";
		return GWCORE_LEASE_EBUSY;
	}
	return 0;
}

} // namespace

int sqlite_store::attach(const gwcore_lease_pool_config &cfg, gwcore_lease_pool **pool)
{
	int family = 0;
	int rc = refuse_attach(*this, cfg, family);
	if (rc != 0)
		return rc;
	auto p = std::unique_ptr<sqlite_pool>(new (std::nothrow) sqlite_pool);
	if (!p)
		return GWCORE_LEASE_ENOMEM;
	p->store = this;
	p->sq = this;
	bool found = false;
	if ((rc = find_recorded(*this, cfg, family, p->rec, found)) != 0)
		return rc;
	std::string config = config_text(&cfg);
	if (ippool_new(&p->ipp, cfg.dyn, cfg.stat, cfg.flags, cfg.blacklist, cfg.blacklist_size) !=
	    0) {
		err = "the pool configuration was refused: " + config;
		return GWCORE_LEASE_EPOOL;
	}
	p->rec.config = config;
	p->rec.definition = definition_text(&cfg);
	p->rec.keep_unrestorable = cfg.keep_unrestorable ? 1 : 0;
	p->rec.lifetime_s = p->lifetime_s = cfg.lifetime_s;
	p->rec.hold_down_s = p->hold_down_s = cfg.hold_down_s;
	std::vector<std::string> drop, rewritten;
	std::string damage;
	if (found &&
	    (rc = restore_leases(p.get(), cfg.keep_unrestorable, drop, rewritten, damage)) != 0) {
		err = damage.empty() ? be->errmsg() : damage;
		return rc;
	}
	if ((rc = record_attach(p.get(), drop, rewritten)) != 0)
		return rc;
	*pool = p.get();
	by_id[p->rec.id] = p.get();
	pools.emplace(cfg.name, std::move(p));
	return 0;
}

} // namespace gwcore::lease_detail
