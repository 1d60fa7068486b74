// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Checking a store, over the backends' operations: every recorded lease
// compared with the definition its pool was last attached with and with the
// other leases of the store, and the repair of what can be mended safely
// (expired leases reclaimed, the leases the operator confirms dropped).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gwcore/lease.h>

#include "gw_guard.h"
#include "lease_ops.h"

using gwcore::lease_detail::pool_definition;

namespace
{

// A recorded lease as the check keeps it: the walk's record, compacted, as
// a store may hold millions of them. pool indexes the store's pools.
struct row {
	size_t pool;
	std::string owner;
	in46_addr addr;
	bool is_static;
	int64_t taken_us;
	int64_t expires_us;
	uint64_t seq;
	std::string node;
};

struct finding_at {
	size_t lease; // index of the row found wrong
	int kind;
	size_t other; // the other row (TWO_LEASES, TWO_OWNERS), else npos
	std::string why;
};

constexpr size_t npos = size_t(-1);

struct walk_ctx {
	std::map<std::string, size_t> *pool_index;
	std::vector<row> *rows;
	bool nomem = false;
};

int keep_row(const gwcore_lease *l, void *ctx)
{
	auto *w = static_cast<walk_ctx *>(ctx);
	if (l->held)
		return 0; // an address held down is no lease: nothing of it to check
	try {
		auto [it, fresh] = w->pool_index->try_emplace(l->pool, w->pool_index->size());
		(void)fresh;
		w->rows->push_back(row{
		        it->second,
		        std::string(reinterpret_cast<const char *>(l->owner), l->owner_len),
		        l->addr, l->is_static != 0, l->taken_us, l->expires_us, l->seq, l->node});
	} catch (const std::bad_alloc &) {
		w->nomem = true;
		return 1;
	}
	return 0;
}

// An owner key as one word, as the tool's listings print it: the key when
// it is printable ASCII other than backslash and does not start with "0x",
// else "0x" and its bytes in hex; cut at 80 characters to keep the finding
// one line of its record (the record holds the whole key).
std::string owner_word(std::string_view o)
{
	bool plain = !(o.size() >= 2 && o[0] == '0' && o[1] == 'x');
	for (size_t i = 0; i < o.size() && plain; ++i)
		plain = o[i] >= 0x21 && o[i] <= 0x7e && o[i] != '\\';
	std::string t;
	if (plain) {
		t = o;
	} else {
		t = "0x";
		char b[3];
		for (unsigned char c : o) {
			snprintf(b, sizeof(b), "%02x", c);
			t += b;
		}
	}
	if (t.size() > 80)
		t = t.substr(0, 77) + "...";
	return t;
}

// A member's address as the pool gives it: a dynamic IPv6 member as its /64.
std::string addr_text(const in46_addr &a)
{
	std::string t = in46a_ntoa(&a);
	if (a.len == 8)
		t += "/64";
	return t;
}

std::string prefix_text(bool has, const in46_prefix &p)
{
	return has ? std::string(in46p_ntoa(&p)) : std::string("-");
}

// Whether the address a (4, 8: a /64, or 16 bytes) lies in, or for a /64
// overlaps, the prefix p of its family: the first bits of both agree, as
// many as the prefix has, at most as many as the address has.
bool in_prefix(const in46_addr &a, const in46_prefix &p)
{
	if ((a.len == 4) != (p.addr.len == 4) || p.addr.len == 0)
		return false;
	unsigned bits = std::min<unsigned>(p.prefixlen, 8u * a.len);
	const uint8_t *x = a.len == 4 ? reinterpret_cast<const uint8_t *>(&a.v4)
	                              : reinterpret_cast<const uint8_t *>(&a.v6);
	const uint8_t *y = p.addr.len == 4 ? reinterpret_cast<const uint8_t *>(&p.addr.v4)
	                                   : reinterpret_cast<const uint8_t *>(&p.addr.v6);
	unsigned whole = bits / 8, rest = bits % 8;
	if (std::memcmp(x, y, whole) != 0)
		return false;
	if (!rest)
		return true;
	uint8_t mask = uint8_t(0xff << (8 - rest));
	return (x[whole] & mask) == (y[whole] & mask);
}

// The bytes of an address, 4 or 16 of them.
const uint8_t *bytes_of(const in46_addr &a)
{
	return a.len == 4 ? reinterpret_cast<const uint8_t *>(&a.v4)
	                  : reinterpret_cast<const uint8_t *>(&a.v6);
}

// Whether the dynamic lease a is on the first (last: false) address, or
// /64, of the dynamic prefix p, which the pool's flags leave out.
bool at_edge(const in46_addr &a, const in46_prefix &p, bool first)
{
	if (!in_prefix(a, p))
		return false;
	unsigned width = a.len == 4 ? 32 : 64;
	const uint8_t *x = bytes_of(a);
	for (unsigned bit = p.prefixlen; bit < width; ++bit) {
		bool set = x[bit / 8] & (0x80 >> (bit % 8));
		if (set == first)
			return false;
	}
	return true;
}

// Where a lease's place in the definition goes wrong: at most one finding,
// the first of these that applies.
int place_finding(const row &r, const pool_definition &d, std::string &why)
{
	bool in_dyn = d.has_dyn && in_prefix(r.addr, d.dyn);
	bool in_stat = d.has_stat && in_prefix(r.addr, d.stat);
	std::string dyn = prefix_text(d.has_dyn, d.dyn), stat = prefix_text(d.has_stat, d.stat);
	if (!in_dyn && !in_stat) {
		why = " outside " + dyn + " static=" + stat;
		return GWCORE_LEASE_FINDING_OUTSIDE;
	}
	for (const in46_prefix &b : d.blacklist) {
		if ((b.addr.len == 4) == (r.addr.len == 4) &&
		    in46a_prefix_equal(&r.addr, &b.addr)) {
			why = " blacklisted (" + std::string(in46a_ntoa(&b.addr)) + ")";
			return GWCORE_LEASE_FINDING_BLACKLISTED;
		}
	}
	if (r.is_static && !in_stat) {
		why = ": a static lease in the dynamic prefix " + dyn + ", outside static=" + stat;
		return GWCORE_LEASE_FINDING_STATIC_IN_DYNAMIC;
	}
	if (!r.is_static && !in_dyn) {
		why = ": a dynamic lease in static=" + stat + ", outside the dynamic prefix " + dyn;
		return GWCORE_LEASE_FINDING_DYNAMIC_IN_STATIC;
	}
	if (!r.is_static && (d.flags & IPPOOL_SKIP_NETWORK) && at_edge(r.addr, d.dyn, true)) {
		why = " kept, not restorable: the pool's flags leave out the first address of " +
		      dyn;
		return GWCORE_LEASE_FINDING_UNRESTORABLE;
	}
	if (!r.is_static && (d.flags & IPPOOL_SKIP_BROADCAST) && at_edge(r.addr, d.dyn, false)) {
		why = " kept, not restorable: the pool's flags leave out the last address of " +
		      dyn;
		return GWCORE_LEASE_FINDING_UNRESTORABLE;
	}
	return 0;
}

// The key leases that may overlap share: the IPv4 address, or the /64.
std::string overlap_key(const in46_addr &a)
{
	if (a.len == 4)
		return std::string("4", 1) + std::string(reinterpret_cast<const char *>(&a.v4), 4);
	return std::string("6", 1) + std::string(reinterpret_cast<const char *>(&a.v6), 8);
}

// Whether a sorts before b: IPv4 first, then the bytes as a number (an IPv6
// /64 as its first address), then the shorter (a /64 before its addresses).
bool addr_before(const in46_addr &a, const in46_addr &b)
{
	if ((a.len == 4) != (b.len == 4))
		return a.len == 4;
	uint8_t x[16] = {}, y[16] = {};
	std::memcpy(x, bytes_of(a), a.len);
	std::memcpy(y, bytes_of(b), b.len);
	int d = std::memcmp(x, y, sizeof(x));
	return d != 0 ? d < 0 : a.len < b.len;
}

std::string utc_text(int64_t us)
{
	time_t s = time_t(us / 1000000);
	struct tm tm;
	char b[40];
	if (!gmtime_r(&s, &tm) || !strftime(b, sizeof(b), "%Y-%m-%dT%H:%M:%SZ", &tm))
		snprintf(b, sizeof(b), "%" PRId64 " us", us);
	return b;
}

struct checker {
	gwcore_lease_store *store;
	std::vector<std::string> pool_names; // by index
	std::vector<row> rows;
	std::vector<finding_at> found;

	std::string head(const row &r) const
	{
		return "pool " + pool_names[r.pool] + ": lease of " + owner_word(r.owner) + " on " +
		       addr_text(r.addr);
	}

	void fill(gwcore_lease &l, const row &r) const
	{
		gwcore::lease_detail::fill_record(l, pool_names[r.pool], r);
	}

	void record(gwcore_lease_finding &f, const finding_at &x) const
	{
		std::memset(&f, 0, sizeof(f));
		f.kind = x.kind;
		fill(f.lease, rows[x.lease]);
		if (x.other != npos) {
			fill(f.other, rows[x.other]);
			f.has_other = 1;
		}
		std::string t = head(rows[x.lease]) + x.why;
		if (t.size() >= sizeof(f.text))
			t = t.substr(0, sizeof(f.text) - 4) + "...";
		std::memcpy(f.text, t.data(), t.size());
	}

	// Lease i found on the address of lease j, held by another owner.
	void two_owners(size_t i, size_t j, const std::vector<bool> &checked)
	{
		if (i == j || !checked[rows[i].pool] || rows[i].owner == rows[j].owner)
			return;
		found.push_back({i, GWCORE_LEASE_FINDING_TWO_OWNERS, j,
		                 " overlaps " + addr_text(rows[j].addr) + " of " +
		                         owner_word(rows[j].owner) + " in pool " +
		                         pool_names[rows[j].pool]});
	}

	// The findings between leases: an owner with two leases of one family,
	// an address with two owners. Each lease of a pair is found, so that a
	// check of either pool shows it.
	void pairs(const std::vector<bool> &checked)
	{
		std::map<std::string, std::vector<size_t>> by_owner, by_addr;
		for (size_t i = 0; i < rows.size(); ++i) {
			const row &r = rows[i];
			by_owner[std::string(r.addr.len == 4 ? "4" : "6") + r.owner].push_back(i);
			by_addr[overlap_key(r.addr)].push_back(i);
		}
		for (auto &[k, ids] : by_owner)
			for (size_t i : ids)
				for (size_t j : ids)
					if (i != j && checked[rows[i].pool])
						found.push_back({i, GWCORE_LEASE_FINDING_TWO_LEASES,
						                 j,
						                 "; the owner holds " +
						                         addr_text(rows[j].addr) +
						                         " in pool " +
						                         pool_names[rows[j].pool] +
						                         " too"});
		// Within an IPv4 address or a /64: every /64 (a dynamic IPv6
		// lease) meets every lease there, the others only their equals,
		// so a static range of many addresses inside one /64 is not
		// compared pair by pair.
		for (auto &[k, ids] : by_addr) {
			std::vector<size_t> whole;
			std::map<std::string, std::vector<size_t>> same;
			for (size_t i : ids) {
				if (rows[i].addr.len == 8)
					whole.push_back(i);
				else
					same[std::string(reinterpret_cast<const char *>(
					                         bytes_of(rows[i].addr)),
					                 rows[i].addr.len)]
					        .push_back(i);
			}
			for (size_t i : whole) {
				for (size_t j : ids) {
					two_owners(i, j, checked);
					if (rows[j].addr.len != 8)
						two_owners(j, i, checked);
				}
			}
			for (auto &[a, eq] : same)
				for (size_t i : eq)
					for (size_t j : eq)
						two_owners(i, j, checked);
		}
	}
};

// The key of a lease among the kept unrestored ones: its owner and address.
std::string unrestored_key(std::string_view owner, const in46_addr &a)
{
	std::string k(owner);
	k += '\0';
	k += char(a.len);
	k.append(reinterpret_cast<const char *>(bytes_of(a)), a.len);
	return k;
}

// The kept unrestored leases of an attached pool, and why.
std::map<std::string, std::string> kept_unrestored(const gwcore_lease_pool *p)
{
	std::map<std::string, std::string> out;
	for (size_t i = 0; i < p->unrestored_count(); ++i) {
		gwcore_lease_unrestored u;
		if (p->unrestored_at(i, u) != 0 || !u.kept)
			continue;
		std::string why =
		        u.cause == -1 ? std::string("the pool gave another address or refused it")
		                      : "refused by the pool (" + std::to_string(u.cause) + ": " +
		                                gwcore_lease_strerror(u.cause) + ")";
		out.emplace(unrestored_key(
		                    std::string_view(reinterpret_cast<const char *>(u.lease.owner),
		                                     u.lease.owner_len),
		                    u.lease.addr),
		            why);
	}
	return out;
}

struct pool_list {
	std::vector<std::string> names;
};

int collect_name(const gwcore_lease_pool_stats *st, void *ctx)
{
	try {
		static_cast<pool_list *>(ctx)->names.emplace_back(st->pool);
	} catch (const std::bad_alloc &) {
		return GWCORE_LEASE_ENOMEM;
	}
	return 0;
}

// The leases of one pool still recorded (owner keys), after its repair.
int collect_owner(const gwcore_lease *l, void *ctx)
{
	if (l->held)
		return 0;
	try {
		static_cast<std::vector<std::string> *>(ctx)->emplace_back(
		        reinterpret_cast<const char *>(l->owner), l->owner_len);
	} catch (const std::bad_alloc &) {
		return GWCORE_LEASE_ENOMEM;
	}
	return 0;
}

int run_check(gwcore_lease_store *store, const char *pool_name, int repair,
              gwcore_lease_finding_fn confirm, gwcore_lease_finding_fn report, void *ctx,
              uint64_t &count)
{
	pool_list listed;
	int rc = store->foreach_pool(collect_name, &listed);
	if (rc != 0)
		return rc;
	if (pool_name &&
	    std::find(listed.names.begin(), listed.names.end(), pool_name) == listed.names.end()) {
		store->err = std::string("the store records no pool ") + pool_name;
		return GWCORE_LEASE_ENOENT;
	}
	checker c{store, {}, {}, {}};
	std::map<std::string, size_t> index;
	for (const std::string &n : listed.names) {
		index.emplace(n, c.pool_names.size());
		c.pool_names.push_back(n);
	}
	std::vector<bool> checked(c.pool_names.size());
	std::vector<pool_definition> defs(c.pool_names.size());
	std::vector<gwcore_lease_pool *> attached(c.pool_names.size());
	for (size_t i = 0; i < c.pool_names.size(); ++i) {
		const char *n = c.pool_names[i].c_str();
		if (pool_name && c.pool_names[i] != pool_name)
			continue;
		checked[i] = true;
		if ((rc = store->definition(n, defs[i])) != 0)
			return rc;
		attached[i] = store->attached(n);
		// Repairing changes the store through the pool: attached first, so
		// that a store that cannot be changed (read-only) refuses before
		// anything is read or changed.
		if (repair && !attached[i] &&
		    (rc = gwcore_lease_attach_recorded(store, n, &attached[i])) != 0) {
			// A refused attach (a store opened read-only) says why the
			// check attached at all; a failure below the store keeps the
			// store's own detail.
			if (rc == GWCORE_LEASE_EINVAL)
				store->err = "repairing pool " + c.pool_names[i] +
				             " needs it attached, which was refused: " + store->err;
			return rc;
		}
	}
	walk_ctx w{&index, &c.rows};
	rc = store->foreach_lease(pool_name, keep_row, &w);
	if (w.nomem) {
		store->err = "out of memory reading the leases";
		return GWCORE_LEASE_ENOMEM;
	}
	if (rc != 0)
		return rc;
	// The other pools' leases, for the findings between pools.
	if (pool_name) {
		for (const std::string &n : c.pool_names) {
			if (n == pool_name)
				continue;
			if ((rc = store->foreach_lease(n.c_str(), keep_row, &w)) != 0 || w.nomem)
				return w.nomem ? GWCORE_LEASE_ENOMEM : rc;
		}
	}
	if (index.size() > c.pool_names.size()) {
		// A pool created between the two walks: not among the listed.
		c.pool_names.resize(index.size());
		for (auto &[n, i] : index)
			c.pool_names[i] = n;
		checked.resize(index.size(), !pool_name);
		defs.resize(index.size());
		attached.resize(index.size());
	}
	int64_t now = 0;
	if ((rc = store->now_us(now)) != 0)
		return rc;

	std::vector<std::map<std::string, std::string>> kept(c.pool_names.size());
	for (size_t i = 0; i < attached.size(); ++i)
		if (attached[i])
			kept[i] = kept_unrestored(attached[i]);
	for (size_t i = 0; i < c.rows.size(); ++i) {
		const row &r = c.rows[i];
		if (!checked[r.pool] || defs[r.pool].family == 0)
			continue;
		std::string why;
		int kind = place_finding(r, defs[r.pool], why);
		if (!kind) {
			auto k = kept[r.pool].find(unrestored_key(r.owner, r.addr));
			if (k != kept[r.pool].end()) {
				kind = GWCORE_LEASE_FINDING_UNRESTORABLE;
				why = " kept, not restorable: " + k->second;
			}
		}
		if (kind)
			c.found.push_back({i, kind, npos, why});
		if (r.expires_us && r.expires_us <= now)
			c.found.push_back(
			        {i, GWCORE_LEASE_FINDING_EXPIRED, npos,
			         " expired at " + utc_text(r.expires_us) + ", not reclaimed"});
	}
	c.pairs(checked);
	// Pool and address order, whatever order a backend lists in (a text
	// column sorts 10.0.0.10 before 10.0.0.5): by pool name, then by the
	// address as a number, a /64 before the addresses inside it.
	std::vector<size_t> pos(c.rows.size());
	{
		std::vector<size_t> order(c.rows.size());
		for (size_t i = 0; i < order.size(); ++i)
			order[i] = i;
		std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
			const row &x = c.rows[a], &y = c.rows[b];
			if (x.pool != y.pool)
				return c.pool_names[x.pool] < c.pool_names[y.pool];
			return addr_before(x.addr, y.addr);
		});
		for (size_t i = 0; i < order.size(); ++i)
			pos[order[i]] = i;
	}
	std::sort(c.found.begin(), c.found.end(), [&](const finding_at &a, const finding_at &b) {
		if (a.lease != b.lease)
			return pos[a.lease] < pos[b.lease];
		if (a.kind != b.kind)
			return a.kind < b.kind;
		return (a.other == npos ? 0 : pos[a.other] + 1) <
		       (b.other == npos ? 0 : pos[b.other] + 1);
	});

	// Repair: the expired leases of each pool reclaimed at once, then what
	// is still recorded read again, so that a finding is called repaired
	// only for a lease that is gone.
	std::vector<bool> gone(c.rows.size());
	if (repair) {
		std::vector<bool> has_expired(c.pool_names.size());
		for (const finding_at &f : c.found)
			if (f.kind == GWCORE_LEASE_FINDING_EXPIRED)
				has_expired[c.rows[f.lease].pool] = true;
		for (size_t p = 0; p < c.pool_names.size(); ++p) {
			if (!has_expired[p] || !attached[p])
				continue;
			uint64_t n = 0;
			if ((rc = gwcore_lease_reclaim(attached[p], &n)) != 0)
				return rc;
			std::vector<std::string> left;
			if ((rc = store->foreach_lease(c.pool_names[p].c_str(), collect_owner,
			                               &left)) != 0)
				return rc;
			std::sort(left.begin(), left.end());
			for (size_t i = 0; i < c.rows.size(); ++i)
				if (c.rows[i].pool == p &&
				    !std::binary_search(left.begin(), left.end(), c.rows[i].owner))
					gone[i] = true;
		}
	}
	for (const finding_at &x : c.found) {
		gwcore_lease_finding f;
		c.record(f, x);
		bool fixed = gone[x.lease] || (x.other != npos && gone[x.other]);
		if (repair && !fixed && x.kind != GWCORE_LEASE_FINDING_EXPIRED && confirm) {
			int yes = confirm(&f, ctx);
			if (yes < 0)
				return yes;
			gwcore_lease_pool *p = attached[c.rows[x.lease].pool];
			if (yes == 1 && p) {
				const row &r = c.rows[x.lease];
				rc = p->release(r.owner.data(), r.owner.size(), nullptr);
				if (rc != 0 && rc != GWCORE_LEASE_ENOENT)
					return rc;
				gone[x.lease] = true;
				fixed = true;
			}
		}
		f.repaired = repair && fixed ? 1 : 0;
		++count;
		if (report && (rc = report(&f, ctx)) < 0)
			return rc;
	}
	return 0;
}

} // namespace

extern "C" {

int gwcore_lease_check(struct gwcore_lease_store *store, const char *pool_name, int repair,
                       gwcore_lease_finding_fn confirm, gwcore_lease_finding_fn report, void *ctx,
                       uint64_t *findings)
{
	GWCORE_GUARD(store, "lease store");
	uint64_t n = 0;
	if (findings)
		*findings = 0;
	if (!store)
		return GWCORE_LEASE_EINVAL;
	if (pool_name && !gwcore::lease_detail::valid_name(pool_name, GWCORE_LEASE_POOL_NAME_MAX)) {
		store->err = "bad pool name";
		return GWCORE_LEASE_EINVAL;
	}
	int rc;
	try {
		rc = run_check(store, pool_name, repair, confirm, report, ctx, n);
	} catch (const std::bad_alloc &) {
		store->err = "out of memory checking the store";
		rc = GWCORE_LEASE_ENOMEM;
	}
	if (findings)
		*findings = n;
	return rc;
}
}
