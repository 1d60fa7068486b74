// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Pool operation sequences against a reference model of the pool.
 *
 * The model (struct Model below) is written from the pool's documented
 * behaviour alone: it computes from the construction parameters which
 * refusal or which pool ippool_new must give (the dynamic addresses from the
 * first address, the skip flags and the blacklist, IPv6 entries counted once
 * per /64), and for every later operation the result, the member handed out
 * (the head of a free list, the named free member, a static member), the log
 * line, and the new state: every member's fields, both free lists, and every
 * hash chain in filing order, through its own copy of the 64-bit lookup2
 * hash. It shares no code with the library. After every step the pool must
 * be exactly the model, byte for byte in each address; at the end the dump
 * must be the model's text, byte for byte. pool_check (tests/support) checks
 * the invariants besides, against the members the target holds.
 *
 * Input, the pool: the dynamic prefix (none, blank, IPv4, IPv6 of length 16
 * or 8, or any length), its prefix length and 16 address bytes; the static
 * range in the same way (also over the dynamic prefix); the flags byte; and
 * up to eight blacklist entries (near the dynamic prefix, or of any length),
 * then, when there are eight and the count byte's top bit is set, a run of
 * 256 to 511 entries of the dynamic prefix's family (descending or
 * ascending by a step, from an offset near the prefix), which takes
 * construction's sorted view of the blacklist through its single pass over
 * the digits.
 * A prefix length byte gives a small pool (up to 8 host bits), or a raw
 * value that construction must refuse. A kind byte with both top bits set
 * allows larger parts: up to 12 host bits for the dynamic part, up to 20 for
 * the static range, whose part then reaches its cap of 65,536 members. A
 * pool of more than max_members is not built.
 *
 * Input, the sequence: up to 256 operations, each one byte and its
 * arguments: ippool_newip dynamic or static with a request (the all-zero
 * address, an address near the dynamic prefix or the static range, a blank
 * one, one of any length up to 16, or none); ippool_freeip of any member or
 * of one the target holds; ippool_getip; runs of dynamic or static requests
 * until a count or the first refusal (to exhaust a large pool); the release
 * of everything held; ippool_freeip of a member whose inuse is not 0, 1 or
 * 2; and the release of a held static member whose address the user changed.
 *
 * In pools of more than full_check_max members, a step checks the record and
 * the members, list ends and chains it touched, and the whole pool is checked
 * at the end, without the dump: the cost of an input stays within a few
 * times that of a small pool.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gwcore/ippool.h>
#include "pool_check.h"
#include "pool_snapshot.h"

/* With FUZZ_TRACE set, every step is printed to standard error (to replay a crash). */
static bool trace;

#define TRACE(...)                                                                                 \
	do {                                                                                       \
		if (trace)                                                                         \
			fprintf(stderr, __VA_ARGS__);                                              \
	} while (0)

static const int max_ops = 256;
/* The largest pool built: a dynamic part of 2^12 and a full static part. */
static const int64_t max_members = 4096 + 65536;
static const uint32_t full_check_max = 1024;

/*
 * The model and the checks walk every member after every step. Kept out of
 * the coverage feedback, they neither slow the fuzzer down with comparison
 * tracing nor steer it by their own branches; the input readers keep it.
 */
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

/* --- Addresses, as the documentation defines them ---------------------------------------- */

static const struct in46_addr blank_addr = {};

/* "= {}" initialises only the union's first member; every byte must be zero here. */
static struct in46_addr zeroed()
{
	struct in46_addr a;

	memset(&a, 0, sizeof(a));
	return a;
}

static bool same_addr_bytes(const struct in46_addr &a, const struct in46_addr &b)
{
	return a.len == b.len && memcmp(&a.v6, &b.v6, 16) == 0;
}

/* Add n to the big-endian number in bytes [0, end) of a, carrying upward and wrapping. */
static void add_at(struct in46_addr *a, unsigned int end, uint64_t n)
{
	for (int i = (int)end - 1; i >= 0 && n; i--) {
		n += a->v6.s6_addr[i];
		a->v6.s6_addr[i] = (uint8_t)n;
		n >>= 8;
	}
}

static uint64_t first64(const struct in46_addr &a)
{
	uint64_t v = 0;

	for (int i = 0; i < 8; i++)
		v = v << 8 | a.v6.s6_addr[i];
	return v;
}

static bool is_v6_len(uint8_t len)
{
	return len == 8 || len == 16;
}

/* Equal over the shorter length, never an IPv4 value against an IPv6 one. */
static bool match(const struct in46_addr &m, const struct in46_addr &a)
{
	unsigned int n = m.len < a.len ? m.len : a.len;

	if ((m.len == 4 && is_v6_len(a.len)) || (a.len == 4 && is_v6_len(m.len)))
		return false;
	return memcmp(&m.v6, &a.v6, n) == 0;
}

static bool names_address(const struct in46_addr &a)
{
	static const uint8_t zero[16] = {};

	return (a.len == 4 || a.len == 16) && memcmp(&a.v6, zero, a.len) != 0;
}

/* The first bits of a and b agree, as many as bits. */
static bool first_bits_agree(const uint8_t *a, const uint8_t *b, size_t bits)
{
	for (size_t i = 0; i < bits; i++) {
		unsigned int m = 0x80u >> (i % 8);
		if ((a[i / 8] & m) != (b[i / 8] & m))
			return false;
	}
	return true;
}

/* in46a_ntop's text: "UNDEFINED" without an address, a /64 shown as the whole v6 field. */
static std::string text_of(const struct in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];

	if (a.len == 0)
		return "UNDEFINED";
	if (!inet_ntop(a.len == 4 ? AF_INET : AF_INET6, &a.v6, buf, sizeof(buf)))
		fuzz_fail("inet_ntop failed");
	return buf;
}

static const char *trace_text(const struct in46_addr *a)
{
	static std::string s;

	if (!a)
		return "(null)";
	if (a->len != 0 && a->len != 4 && a->len != 8 && a->len != 16)
		s = "(len " + std::to_string(a->len) + ")";
	else
		s = text_of(*a) + "/len " + std::to_string(a->len);
	return s.c_str();
}

/* --- The member hash: 64-bit lookup2, as its description gives it ---------------------- */

#define MIX(a, b, c)                                                                               \
	do {                                                                                       \
		a = (a - b - c) ^ (c >> 13);                                                       \
		b = (b - c - a) ^ (a << 8);                                                        \
		c = (c - a - b) ^ (b >> 13);                                                       \
		a = (a - b - c) ^ (c >> 12);                                                       \
		b = (b - c - a) ^ (a << 16);                                                       \
		c = (c - a - b) ^ (b >> 5);                                                        \
		a = (a - b - c) ^ (c >> 3);                                                        \
		b = (b - c - a) ^ (a << 10);                                                       \
		c = (c - a - b) ^ (b >> 15);                                                       \
	} while (0)

static uint64_t le32_at(const uint8_t *k)
{
	return (uint64_t)k[0] | (uint64_t)k[1] << 8 | (uint64_t)k[2] << 16 | (uint64_t)k[3] << 24;
}

static uint64_t model_hash(const uint8_t *k, uint64_t length)
{
	uint64_t a = 0x9e3779b9, b = 0x9e3779b9, c = 0;
	uint64_t left = length;

	for (; left >= 12; left -= 12, k += 12) {
		a += le32_at(k);
		b += le32_at(k + 4);
		c += le32_at(k + 8);
		MIX(a, b, c);
	}
	c += length;
	for (uint64_t i = 0; i < left; i++) {
		uint64_t v = (uint64_t)k[i] << (8 * (i % 4));
		if (i < 4)
			a += v;
		else if (i < 8)
			b += v;
		else
			c += v << 8;
	}
	MIX(a, b, c);
	return c;
}

static uint64_t addr_hash(const struct in46_addr &a)
{
	return model_hash(a.v6.s6_addr, a.len);
}

#pragma clang attribute pop

/* --- Construction parameters ------------------------------------------------------------- */

struct PoolParams {
	struct in46_prefix dyn, stat;
	bool has_dyn = false, has_stat = false;
	int flags = 0;
	std::vector<struct in46_prefix> blacklist;
	bool blacklist_null = false;
};

/*
 * A prefix length for an address of width bits whose pool part is pool_bits
 * wide (32 for IPv4, 64 for IPv6 pools), with at most max_host host bits; a
 * byte with the top bit set gives a raw value instead, kept only when it is
 * one that construction refuses or one of a small pool.
 */
static uint8_t read_prefixlen(FuzzReader &in, unsigned int width, unsigned int pool_bits,
                              unsigned int max_host, unsigned int min_ok)
{
	uint8_t b = in.u8();
	unsigned int small = pool_bits - b % (max_host + 1);

	if (b == 0xff)
		return 0xff;
	if (!(b & 0x80))
		return (uint8_t)small;
	unsigned int raw = b & 0x7f;
	bool refused = raw > width || raw > pool_bits || raw < min_ok;
	return (uint8_t)((refused || pool_bits - raw <= max_host) ? raw : small);
}

static void read_dynamic(FuzzReader &in, PoolParams &s)
{
	uint8_t kind = in.u8();
	unsigned int max_host = (kind & 0xc0) == 0xc0 ? 12 : 8;

	memset(&s.dyn, 0, sizeof(s.dyn));
	in.bytes(&s.dyn.addr.v6, 16);
	s.has_dyn = kind % 8 != 0;
	switch (kind % 8) {
	case 0:
	case 1:
		s.dyn.addr.len = 0;
		s.dyn.prefixlen = in.u8();
		return;
	case 2:
	case 3:
		s.dyn.addr.len = 4;
		break;
	case 4:
	case 5:
		s.dyn.addr.len = 16;
		break;
	case 6:
		s.dyn.addr.len = 8;
		break;
	default:
		s.dyn.addr.len = in.u8();
		break;
	}
	bool v4 = s.dyn.addr.len == 4;
	s.dyn.prefixlen = read_prefixlen(in, v4 ? 32 : 8u * s.dyn.addr.len, v4 ? 32 : 64, max_host,
	                                 v4 ? 2 : 34);
}

static void read_static(FuzzReader &in, PoolParams &s)
{
	uint8_t kind = in.u8();
	unsigned int max_host = (kind & 0xc0) == 0xc0 ? 20 : 8;

	memset(&s.stat, 0, sizeof(s.stat));
	in.bytes(&s.stat.addr.v6, 16);
	s.has_stat = (kind & 0x3f) % 6 != 0;
	switch ((kind & 0x3f) % 6) {
	case 0:
	case 1:
		s.stat.addr.len = 0;
		s.stat.prefixlen = in.u8();
		return;
	case 2:
		s.stat.addr.len = 4;
		break;
	case 3:
		s.stat.addr.len = 16;
		break;
	case 4:
		s.stat.addr.len = in.u8();
		break;
	default:
		/* over the dynamic prefix, so that both parts claim the same addresses */
		s.stat.addr = s.dyn.addr;
		if (s.stat.addr.len == 8)
			s.stat.addr.len = 16;
		break;
	}
	unsigned int width = 8u * s.stat.addr.len;
	s.stat.prefixlen = read_prefixlen(in, width, width, max_host, 0);
}

/*
 * A run of 256 + r entries of the dynamic prefix's family: offset, step and
 * direction from the input, each entry the prefix's address moved by its
 * offset (in the address for IPv4, in the /64 for IPv6). Long enough for the
 * sorted view's single pass, which a short list never takes.
 */
static void read_blacklist_run(FuzzReader &in, PoolParams &s)
{
	const unsigned int count = 256 + in.u8();
	const uint8_t how = in.u8();
	const int step = (how & 0x7) + 1;
	const bool descending = how & 0x80;
	const int from = (int)in.u8() - 64;

	for (unsigned int i = 0; i < count; i++) {
		struct in46_prefix e;
		int off = from + (int)(descending ? count - 1 - i : i) * step;

		memset(&e, 0, sizeof(e));
		e.addr = s.dyn.addr;
		e.addr.len = s.dyn.addr.len == 4 ? 4 : 16;
		/* Modulo the width: a negative offset wraps as filling does. */
		if (e.addr.len == 4)
			add_at(&e.addr, 4, (uint32_t)off);
		else
			add_at(&e.addr, 8, (uint64_t)(int64_t)off);
		e.prefixlen = e.addr.len == 4 ? 32 : 128;
		s.blacklist.push_back(e);
	}
}

static void read_blacklist(FuzzReader &in, PoolParams &s)
{
	uint8_t b = in.u8();
	unsigned int n = (b & 0x7f) % 9;

	s.blacklist_null = n == 0 && (b & 0x80);
	for (unsigned int i = 0; i < n; i++) {
		struct in46_prefix e;
		uint8_t kind = in.u8();

		memset(&e, 0, sizeof(e));
		switch (kind % 4) {
		case 0:
			e.addr = s.dyn.addr;
			e.addr.len = 4;
			add_at(&e.addr, 4, in.u8());
			break;
		case 1:
			e.addr = s.dyn.addr;
			e.addr.len = 16;
			add_at(&e.addr, 8, in.u8());
			if (kind & 0x80)
				in.bytes(&e.addr.v6.s6_addr[8], 8);
			break;
		case 2:
			e.addr.len = in.u8();
			in.bytes(&e.addr.v6, 16);
			break;
		default:
			e.addr.len = (kind & 0x80) ? 16 : 4;
			in.bytes(&e.addr.v6, e.addr.len);
			break;
		}
		e.prefixlen = in.u8();
		s.blacklist.push_back(e);
	}
	/* Only after all eight entries: a long list makes the model's checks dearer. */
	if (n == 8 && (b & 0x80))
		read_blacklist_run(in, s);
}

/* --- The model --------------------------------------------------------------------------- */

#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

static const int32_t none = -1;

struct Model {
	/* what ippool_new must give */
	int rc = 0;
	std::string log;
	/* the pool's record */
	uint32_t listsize = 0, dynamic_count = 0;
	int dynallowed = 0, statallowed = 0;
	struct in46_addr statnet = zeroed();
	size_t statnetlen = 0;
	int bucketbits = 0;
	uint32_t bucketcount = 1;
	/* the members; slot indexes, none for a null pointer */
	std::vector<struct in46_addr> addr;
	std::vector<int> inuse;
	std::vector<int32_t> prev, next;
	int32_t firstdyn = none, lastdyn = none, firststat = none, laststat = none;
	/* each bucket's chain in filing order: its ends, and each member's neighbours */
	std::vector<int32_t> chain_head, chain_tail, hnext, hprev;
	/* the /64s or addresses from which the dynamic members come, for the prefix check */
	struct in46_addr window_start = zeroed();
	uint64_t window = 0;

	uint32_t bucket(const struct in46_addr &a) const
	{
		return (uint32_t)(addr_hash(a) & (bucketcount - 1));
	}

	void append(int32_t &first, int32_t &last, uint32_t i)
	{
		prev[i] = last;
		next[i] = none;
		if (last != none)
			next[last] = (int32_t)i;
		else
			first = (int32_t)i;
		last = (int32_t)i;
	}

	void unlink(int32_t &first, int32_t &last, uint32_t i)
	{
		if (prev[i] != none)
			next[prev[i]] = next[i];
		else
			first = next[i];
		if (next[i] != none)
			prev[next[i]] = prev[i];
		else
			last = prev[i];
		prev[i] = next[i] = none;
	}

	void file(uint32_t i)
	{
		uint32_t b = bucket(addr[i]);

		hprev[i] = chain_tail[b];
		hnext[i] = none;
		if (chain_tail[b] != none)
			hnext[chain_tail[b]] = (int32_t)i;
		else
			chain_head[b] = (int32_t)i;
		chain_tail[b] = (int32_t)i;
	}

	/* Out of the chain its current address selects; false when it is not there. */
	bool unfile(uint32_t i)
	{
		uint32_t b = bucket(addr[i]);
		int32_t k = chain_head[b];

		while (k != none && k != (int32_t)i)
			k = hnext[k];
		if (k == none)
			return false;
		if (hprev[i] != none)
			hnext[hprev[i]] = hnext[i];
		else
			chain_head[b] = hnext[i];
		if (hnext[i] != none)
			hprev[hnext[i]] = hprev[i];
		else
			chain_tail[b] = hprev[i];
		hprev[i] = hnext[i] = none;
		return true;
	}

	/*
	 * The member for a: the first of a's chain that matches it; for a full
	 * IPv6 address without one, the first /64 member of its /64's chain.
	 */
	int32_t find(const struct in46_addr &a) const
	{
		for (int32_t i = chain_head[bucket(a)]; i != none; i = hnext[i])
			if (match(addr[i], a))
				return i;
		if (a.len == 16) {
			struct in46_addr p64 = a;

			p64.len = 8;
			for (int32_t i = chain_head[bucket(p64)]; i != none; i = hnext[i])
				if (addr[i].len == 8 && memcmp(&addr[i].v6, &a.v6, 8) == 0)
					return i;
		}
		return none;
	}

	bool in_static_range(const struct in46_addr &a) const
	{
		if (a.len != statnet.len)
			return false;
		if (a.len == 4) {
			size_t bits = statnetlen > 32 ? 32 : statnetlen;
			uint32_t mask = bits == 0 ? 0 : ~(uint32_t)0 << (32 - bits);
			return (ntohl(a.v4.s_addr) & mask) == ntohl(statnet.v4.s_addr);
		}
		return first_bits_agree(a.v6.s6_addr, statnet.v6.s6_addr,
		                        statnetlen > 128 ? 128 : statnetlen);
	}
};

static bool blacklisted(const PoolParams &s, const struct in46_addr &a)
{
	for (const auto &e : s.blacklist)
		if (match(a, e.addr))
			return true;
	return false;
}

static int refuse(Model &m, const char *message)
{
	m.rc = -1;
	m.log = message;
	return -1;
}

/* The dynamic count, or -1 with the refusal in m. */
static int64_t model_dynamic_count(const PoolParams &s, Model &m, struct in46_addr *start)
{
	const struct in46_prefix &d = s.dyn;
	unsigned int width = d.addr.len == 4 ? 32 : 8u * d.addr.len;
	unsigned int pool_bits = d.addr.len == 4 ? 32 : 64;

	if (d.addr.len != 4 && d.addr.len != 8 && d.addr.len != 16)
		return refuse(m, "Dynamic address length not supported\n");
	if (d.prefixlen > width)
		return refuse(m, "Dynamic prefix length above address width\n");
	if (d.prefixlen > pool_bits)
		return refuse(m, "Dynamic IPv6 prefix longer than /64\n");
	if (pool_bits - d.prefixlen > 30)
		return refuse(m, "Dynamic prefix too short for a pool\n");

	/* Only the prefix's own bytes: past its length construction reads nothing. */
	*start = zeroed();
	start->len = d.addr.len;
	memcpy(&start->v6, &d.addr.v6, d.addr.len);
	if (start->len == 16)
		start->len = 8;
	int64_t span = (int64_t)1 << (pool_bits - d.prefixlen);
	int64_t count = span - ((s.flags & IPPOOL_SKIP_NETWORK) ? 1 : 0) -
	                ((s.flags & IPPOOL_SKIP_BROADCAST) ? 1 : 0);
	if (start->len == 4) {
		/* every IPv4 entry whose masked address is the start as written, repeats too */
		uint32_t mask = d.prefixlen == 0 ? 0 : ~(uint32_t)0 << (32 - d.prefixlen);
		for (const auto &e : s.blacklist)
			if (e.addr.len == 4 &&
			    (ntohl(e.addr.v4.s_addr) & mask) == ntohl(start->v4.s_addr))
				count--;
	} else {
		/* every /64 of an IPv6 entry among the span /64s from the start, once */
		std::vector<uint64_t> seen;
		for (const auto &e : s.blacklist) {
			uint64_t p = first64(e.addr);
			bool repeat = false;

			if (e.addr.len != 16 || p - first64(*start) >= (uint64_t)span)
				continue;
			for (uint64_t q : seen)
				repeat = repeat || q == p;
			if (!repeat) {
				seen.push_back(p);
				count--;
			}
		}
	}
	if (count < 0)
		return refuse(m, "Flags and blacklist take the dynamic count below 0\n");
	m.window_start = *start;
	m.window = (uint64_t)span;
	return count;
}

/* What ippool_new must do with s: m.rc -1 with the message, or 0 with the fresh pool. */
static void model_build(const PoolParams &s, Model &m)
{
	struct in46_addr start = zeroed();
	int64_t dyn = 0, stat = 0;

	for (const auto &e : s.blacklist)
		if (e.addr.len != 4 && e.addr.len != 16) {
			refuse(m, "Blacklist entry is not an IPv4 or IPv6 address\n");
			return;
		}
	if (s.has_dyn && s.dyn.addr.len != 0) {
		dyn = model_dynamic_count(s, m, &start);
		if (dyn < 0)
			return;
	}
	if (s.has_stat && s.stat.addr.len != 0) {
		unsigned int width = 8u * s.stat.addr.len;

		if (s.stat.addr.len != 4 && s.stat.addr.len != 16) {
			refuse(m, "Static address length not supported\n");
			return;
		}
		if (s.stat.prefixlen > width) {
			refuse(m, "Static prefix length above address width\n");
			return;
		}
		stat = width - s.stat.prefixlen >= 16 ? 65536
		                                      : (int64_t)1 << (width - s.stat.prefixlen);
		m.statnet = zeroed();
		m.statnet.len = s.stat.addr.len;
		memcpy(&m.statnet.v6, &s.stat.addr.v6, s.stat.addr.len);
		m.statnetlen = s.stat.prefixlen;
	}
	if (dyn + stat > (int64_t)1 << 30) {
		refuse(m, "Too many members for a pool\n");
		return;
	}
	m.rc = 0;
	m.dynallowed = s.has_dyn;
	m.statallowed = s.has_stat;
	m.listsize = (uint32_t)(dyn + stat);
	m.dynamic_count = (uint32_t)dyn;
	if (m.listsize > max_members)
		return; /* the caller does not build it */
	while (((uint32_t)1 << m.bucketbits) < m.listsize)
		m.bucketbits++;
	m.bucketcount = (uint32_t)1 << m.bucketbits;
	m.addr.assign(m.listsize, blank_addr);
	m.inuse.assign(m.listsize, 0);
	m.prev.assign(m.listsize, none);
	m.next.assign(m.listsize, none);
	m.chain_head.assign(m.bucketcount, none);
	m.chain_tail.assign(m.bucketcount, none);
	m.hnext.assign(m.listsize, none);
	m.hprev.assign(m.listsize, none);

	if (s.flags & IPPOOL_SKIP_NETWORK)
		add_at(&start, start.len, 1);
	for (uint32_t i = 0; i < m.dynamic_count; i++) {
		while (blacklisted(s, start)) {
			m.log += "addr blacklisted from pool: " + text_of(start) + "\n";
			add_at(&start, start.len, 1);
		}
		m.addr[i] = start;
		add_at(&start, start.len, 1);
		m.append(m.firstdyn, m.lastdyn, i);
		m.file(i);
	}
	for (uint32_t i = m.dynamic_count; i < m.listsize; i++)
		m.append(m.firststat, m.laststat, i);
}

/* ippool_printaddr's text for the model's pool. */
static std::string model_dump(const Model &m)
{
	std::string out = "ippool_printaddr\n";
	char line[512];

	snprintf(line, sizeof(line), "Firstdyn %d\nLastdyn %d\nFirststat %d\nLaststat %d\n",
	         m.firstdyn, m.lastdyn, m.firststat, m.laststat);
	out += line;
	out += "Listsize " + std::to_string(m.listsize) + "\n";
	for (uint32_t i = 0; i < m.listsize; i++) {
		snprintf(line, sizeof(line), "Unit %u inuse %d prev %d next %d addr %s\n", i,
		         m.inuse[i], m.prev[i], m.next[i], text_of(m.addr[i]).c_str());
		out += line;
	}
	return out;
}

/* --- The run: the pool and the model side by side ---------------------------------------- */

struct Run {
	const PoolParams &params;
	struct ippool *pool;
	Model &model;
	std::vector<const ippool_member *> held;
	std::vector<int32_t> held_at; /* per slot, its index in held, or none */
	int marker;                   /* userdata of the members the target holds */
	/* slots and buckets the latest step touched, for the check of a large pool */
	std::vector<uint32_t> touched;

	bool large() const
	{
		return model.listsize > full_check_max;
	}

	const struct ippool_member *ptr(int32_t slot) const
	{
		return slot == none ? nullptr : &pool->members[slot];
	}

	int32_t slot_of(const struct ippool_member *m) const
	{
		if (!m)
			return none;
		if (m < pool->members || m >= pool->members + pool->listsize)
			fuzz_fail("a pointer outside the member array");
		return (int32_t)(m - pool->members);
	}

	void touch(int32_t slot)
	{
		if (slot != none)
			touched.push_back((uint32_t)slot);
	}

	/* The record: sizes, permissions, static range, bucket sizing and list ends. */
	void check_record() const
	{
		FUZZ_CHECK(pool->listsize == model.listsize);
		FUZZ_CHECK(pool->dynallowed == model.dynallowed);
		FUZZ_CHECK(pool->statallowed == model.statallowed);
		FUZZ_CHECK(same_addr_bytes(pool->statnet, model.statnet));
		FUZZ_CHECK(pool->statnetlen == model.statnetlen);
		FUZZ_CHECK(pool->listsize == 0 || pool->members);
		FUZZ_CHECK(pool->bucketcount == model.bucketcount);
		FUZZ_CHECK(pool->bucketbits == model.bucketbits);
		FUZZ_CHECK(pool->bucketmask == model.bucketcount - 1);
		FUZZ_CHECK(pool->buckets);
		FUZZ_CHECK(pool->firstdyn == ptr(model.firstdyn));
		FUZZ_CHECK(pool->lastdyn == ptr(model.lastdyn));
		FUZZ_CHECK(pool->firststat == ptr(model.firststat));
		FUZZ_CHECK(pool->laststat == ptr(model.laststat));
	}

	/* Every field of member i, its hash link from the model's chain included. */
	void check_member(uint32_t i) const
	{
		const struct ippool_member &m = pool->members[i];

		if (!same_addr_bytes(m.addr, model.addr[i]))
			fuzz_fail("member %u has %s, the model %s", i, trace_text(&m.addr),
			          text_of(model.addr[i]).c_str());
		FUZZ_CHECK(m.owner == pool);
		if (m.inuse != model.inuse[i])
			fuzz_fail("member %u has inuse %d, the model %d", i, m.inuse,
			          model.inuse[i]);
		if (m.prev != ptr(model.prev[i]) || m.next != ptr(model.next[i]))
			fuzz_fail("member %u links prev %d next %d, the model %d %d", i,
			          slot_of(m.prev), slot_of(m.next), model.prev[i], model.next[i]);
		FUZZ_CHECK(m.userdata == (model.inuse[i] ? (void *)&marker : nullptr));
		/* out of the hash (a free static member) the link is null too */
		FUZZ_CHECK(m.hashnext == ptr(model.hnext[i]));
	}

	void check_chain(uint32_t b) const
	{
		const struct ippool_member *m = pool->buckets[b];
		size_t place = 0;

		for (int32_t k = model.chain_head[b]; k != none; k = model.hnext[k], place++) {
			if (m != &pool->members[k])
				fuzz_fail("bucket %u: place %zu holds member %d, the model %d", b,
				          place, slot_of(m), k);
			m = m->hashnext;
		}
		if (m)
			fuzz_fail("bucket %u runs on past the model's %zu members", b, place);
	}

	void check_list(const struct ippool_member *first, int32_t mfirst) const
	{
		const struct ippool_member *m = first;
		int32_t k = mfirst;

		for (; k != none; k = model.next[k], m = m->next)
			FUZZ_CHECK(m == &pool->members[k]);
		FUZZ_CHECK(m == nullptr);
	}

	void check_all(const char *after)
	{
		check_record();
		for (uint32_t i = 0; i < model.listsize; i++)
			check_member(i);
		for (uint32_t b = 0; b < model.bucketcount; b++)
			check_chain(b);
		check_list(pool->firstdyn, model.firstdyn);
		check_list(pool->firststat, model.firststat);
		std::string why = pool_check(pool, held, model.dynamic_count);
		if (!why.empty())
			fuzz_fail("pool inconsistent after %s: %s", after, why.c_str());
		touched.clear();
	}

	void check_step(const char *after)
	{
		if (!large()) {
			check_all(after);
			return;
		}
		check_record();
		for (uint32_t i : touched) {
			check_member(i);
			if (i < model.dynamic_count || model.inuse[i] == 2)
				check_chain(model.bucket(model.addr[i]));
		}
		touched.clear();
	}

	void check_log(const std::string &expected)
	{
		std::string got = fuzz_logged();

		if (got != expected)
			fuzz_fail("logged \"%s\", the model \"%s\"", got.c_str(), expected.c_str());
	}

	/* ippool_newip as the model says it must go: result, member, log line, new state. */
	int expect_newip(const struct in46_addr *req, int wantstatic, int32_t *slot,
	                 std::string *log)
	{
		Model &m = model;

		*slot = none;
		if (!req) {
			*log = "No address requested\n";
			return -1;
		}
		bool named = names_address(*req);
		if (wantstatic && named) {
			if (!m.statallowed) {
				*log = "Static IP address not allowed\n";
				return -200;
			}
			if (!m.in_static_range(*req)) {
				*log = "Static out of range\n";
				return -1;
			}
		} else if (!m.dynallowed) {
			*log = "Dynamic IP address not allowed\n";
			return -200;
		}
		int32_t k = named ? m.find(*req) : none;
		if (!wantstatic && k != none && m.inuse[k])
			k = none;
		if (!wantstatic && k == none) {
			k = m.firstdyn;
			if (k == none) {
				*log = "No more IP addresses available\n";
				return -211;
			}
		}
		if (k != none) {
			if (m.inuse[k]) {
				*log = "IP address allready in use\n";
				return -204;
			}
			if (m.addr[k].len != req->len && !(req->len == 16 && m.addr[k].len == 8)) {
				*log = "MS requested unsupported PDP context type\n";
				return -220;
			}
			touch(m.prev[k]);
			touch(m.next[k]);
			m.unlink(m.firstdyn, m.lastdyn, (uint32_t)k);
			m.inuse[k] = 1;
			*slot = k;
			return 0;
		}
		if (!named) {
			*log = "Could not allocate IP address\n";
			return -204;
		}
		k = m.firststat;
		if (k == none) {
			*log = "No more IP addresses available\n";
			return -211;
		}
		touch(m.next[k]);
		m.unlink(m.firststat, m.laststat, (uint32_t)k);
		m.inuse[k] = 2;
		m.addr[k] = blank_addr;
		m.addr[k].len = req->len;
		memcpy(&m.addr[k].v6, &req->v6, req->len);
		m.file((uint32_t)k);
		*slot = k;
		return 0;
	}

	/* One request; returns its result. */
	int newip(const struct in46_addr *req, int wantstatic)
	{
		struct ippool_member *sentinel = (struct ippool_member *)&marker;
		struct ippool_member *got = sentinel;
		PoolSnapshot before = snapshot();
		int32_t slot;
		std::string log;
		int want = expect_newip(req, wantstatic, &slot, &log);
		int rc = ippool_newip(pool, &got, req, wantstatic);

		TRACE("newip %s wantstatic %d -> %d", trace_text(req), wantstatic, rc);
		TRACE(rc == 0 ? " member %td\n" : "\n", got - pool->members);
		if (rc != want)
			fuzz_fail("ippool_newip gave %d, the model %d", rc, want);
		check_log(log);
		if (rc != 0) {
			FUZZ_CHECK(got == sentinel);
			FUZZ_CHECK(before == snapshot());
			return rc;
		}
		if (got != &pool->members[slot])
			fuzz_fail("ippool_newip handed out member %d, the model %d", slot_of(got),
			          slot);
		/* the family asked for; an IPv6 address is served with its /64 */
		FUZZ_CHECK(got->addr.len == req->len || (req->len == 16 && got->addr.len == 8));
		FUZZ_CHECK(!got->userdata);
		got->userdata = &marker;
		hold(got);
		touch(slot);
		return rc;
	}

	void hold(const struct ippool_member *m)
	{
		held_at[slot_of(m)] = (int32_t)held.size();
		held.push_back(m);
	}

	/* Constant time, for the runs that release a large pool member by member. */
	void forget(const struct ippool_member *m)
	{
		int32_t i = slot_of(m), k = held_at[i];

		if (k == none)
			return;
		held[k] = held.back();
		held_at[slot_of(held[k])] = k;
		held.pop_back();
		held_at[i] = none;
	}

	/* A copy of the whole pool costs as much as a full check: small pools only. */
	PoolSnapshot snapshot() const
	{
		return large() ? PoolSnapshot(&empty_pool) : PoolSnapshot(pool);
	}
	static const struct ippool empty_pool;

	/* ippool_freeip of slot i as the model says it must go. */
	int expect_freeip(uint32_t i, std::string *log)
	{
		Model &m = model;

		switch (m.inuse[i]) {
		case 0:
			*log = "Address not in use\n";
			return -1;
		case 1:
			touch(m.lastdyn);
			m.append(m.firstdyn, m.lastdyn, i);
			m.inuse[i] = 0;
			return 0;
		case 2:
			if (!m.unfile(i)) {
				*log = "ippool_hashdel: Tried to delete member not in hash table\n";
				return -1;
			}
			touch(m.laststat);
			m.append(m.firststat, m.laststat, i);
			m.inuse[i] = 0;
			m.addr[i] = blank_addr;
			return 0;
		default:
			*log = "Could not free IP address\n";
			return -1;
		}
	}

	void freeip(uint32_t i)
	{
		struct ippool_member *m = &pool->members[i];
		PoolSnapshot before = snapshot();
		std::string log;
		uint32_t old_bucket = model.inuse[i] == 2 ? model.bucket(model.addr[i]) : 0;
		int want = expect_freeip(i, &log);
		int rc = ippool_freeip(pool, m);

		TRACE("freeip member %u -> %d\n", i, rc);
		if (rc != want)
			fuzz_fail("ippool_freeip gave %d, the model %d", rc, want);
		check_log(log);
		if (rc != 0) {
			FUZZ_CHECK(before == snapshot());
			return;
		}
		forget(m);
		touch((int32_t)i);
		if (i >= model.dynamic_count && large())
			check_chain(old_bucket);
	}

	/* A member whose inuse the user broke: refused, nothing changed. */
	void freeip_bad_inuse(uint32_t i, int bad)
	{
		struct ippool_member *m = &pool->members[i];
		int saved = m->inuse;

		m->inuse = bad;
		model.inuse[i] = bad;
		freeip(i);
		m->inuse = saved;
		model.inuse[i] = saved;
	}

	/*
	 * A held static member whose address the user changed: released when it
	 * is still in the chain the new address selects, else refused.
	 */
	void freeip_moved(uint32_t i, const struct in46_addr &other)
	{
		struct ippool_member *m = &pool->members[i];
		struct in46_addr saved = m->addr;
		uint32_t filed_in = model.bucket(model.addr[i]);

		m->addr = other;
		model.addr[i] = other;
		/* the model's chains hold slots; its address alone moved */
		bool stays = model.bucket(other) == filed_in;
		freeip(i);
		if (m->inuse != 0) {
			m->addr = saved;
			model.addr[i] = saved;
		} else {
			FUZZ_CHECK(stays);
		}
	}

	void getip(const struct in46_addr *req)
	{
		struct ippool_member *sentinel = (struct ippool_member *)&marker;
		struct ippool_member *got = sentinel;
		PoolSnapshot before = snapshot();
		int32_t want = model.find(*req);
		int rc = ippool_getip(pool, &got, req);

		TRACE("getip %s -> %d\n", trace_text(req), rc);
		FUZZ_CHECK(before == snapshot());
		check_log("");
		if (rc != (want == none ? -1 : 0) || got != ptr(want))
			fuzz_fail("ippool_getip gave %d and member %d, the model member %d", rc,
			          rc == 0 ? slot_of(got) : -1, want);
		/* never across families */
		if (rc == 0)
			FUZZ_CHECK(!(got->addr.len == 4 && is_v6_len(req->len)) &&
			           !(req->len == 4 && is_v6_len(got->addr.len)));
		/* A null result pointer is allowed and changes nothing. */
		FUZZ_CHECK(ippool_getip(pool, nullptr, req) == rc);
		FUZZ_CHECK(before == snapshot());
	}
};

const struct ippool Run::empty_pool = {};

#pragma clang attribute pop

/* The all-zero request of the pool's own length, IPv4 for a pool without dynamic members. */
static struct in46_addr zero_request(const Model &m)
{
	struct in46_addr r = zeroed();

	r.len = m.dynamic_count > 0 ? m.addr[0].len : 4;
	return r;
}

/* What a caller could hand to ippool_newip() or, with lookup_lengths, ippool_getip(). */
static bool read_request(FuzzReader &in, const PoolParams &s, const Model &m, struct in46_addr *req,
                         bool lookup_lengths)
{
	uint8_t kind = in.u8();
	static const uint8_t lookup_len[] = {0, 4, 8, 16};

	memset(req, 0, sizeof(*req));
	switch (kind % 8) {
	case 0:
		*req = zero_request(m);
		break;
	case 1:
		*req = s.dyn.addr;
		req->len = 4;
		add_at(req, 4, in.u8());
		break;
	case 2:
		*req = s.dyn.addr;
		req->len = 16;
		add_at(req, 8, in.u8());
		if (kind & 0x80)
			in.bytes(&req->v6.s6_addr[8], 8);
		break;
	case 3:
		*req = s.dyn.addr;
		req->len = 8;
		add_at(req, 8, in.u8());
		break;
	case 4:
		break; /* blank */
	case 5:
		*req = s.stat.addr;
		if (req->len != 4 && req->len != 16)
			req->len = 4;
		add_at(req, req->len, in.u16());
		break;
	case 6:
		/* hash lookups take the lengths 0, 4, 8 and 16 only */
		req->len = lookup_lengths ? lookup_len[in.u8() % 4] : in.u8() % 17;
		in.bytes(&req->v6, 16);
		break;
	default:
		return false; /* no request at all */
	}
	return true;
}

#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

/* The model's own checks of the dynamic part it computed from the parameters. */
static void check_model(const PoolParams &s, const Model &m)
{
	for (uint32_t i = 0; i < m.dynamic_count; i++) {
		const struct in46_addr &a = m.addr[i];

		FUZZ_CHECK(!blacklisted(s, a));
		/* Inside the prefix: within span of the start, for an IPv4 start as written. */
		bool aligned4 = true;
		if (a.len == 4) {
			uint32_t host = (uint32_t)(m.window - 1);
			aligned4 = (ntohl(m.window_start.v4.s_addr) & host) == 0;
		}
		if (aligned4) {
			uint64_t off =
			        a.len == 4 ? (uint64_t)(uint32_t)(ntohl(a.v4.s_addr) -
			                                          ntohl(m.window_start.v4.s_addr))
			                   : first64(a) - first64(m.window_start);
			if (off >= m.window)
				fuzz_fail("model: member %u lies outside the dynamic prefix", i);
		}
	}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	trace = getenv("FUZZ_TRACE") != nullptr;
	fuzz_capture_logging();
	/* The dump goes to standard output; libFuzzer reports on standard error. */
	if (!freopen("/dev/null", "w", stdout))
		fuzz_fail("cannot send standard output to /dev/null");
	return 0;
}

/* The dump, caught from standard output. */
static std::string dump(const struct ippool *pool)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *mem = open_memstream(&text, &size);
	FILE *saved = stdout;

	if (!mem)
		fuzz_fail("open_memstream failed");
	fflush(stdout);
	stdout = mem;
	int rc = ippool_printaddr(pool);
	stdout = saved;
	fclose(mem);
	FUZZ_CHECK(rc == 0);
	std::string out(text, size);
	free(text);
	return out;
}

#pragma clang attribute pop

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);
	PoolParams s;
	Model model;
	struct ippool *pool = (struct ippool *)&s; /* must be overwritten */

	read_dynamic(in, s);
	read_static(in, s);
	s.flags = (int)in.u8();
	read_blacklist(in, s);
	model_build(s, model);
	if (model.rc == 0 && model.listsize > max_members)
		return -1; /* too large to build here; not worth keeping */

	fuzz_logged();
	int rc = ippool_new(&pool, s.has_dyn ? &s.dyn : nullptr, s.has_stat ? &s.stat : nullptr,
	                    s.flags, s.blacklist_null ? nullptr : s.blacklist.data(),
	                    s.blacklist.size());

	if (trace) {
		TRACE("new dyn %s", s.has_dyn ? trace_text(&s.dyn.addr) : "none");
		TRACE(" /%u, stat %s", s.dyn.prefixlen,
		      s.has_stat ? trace_text(&s.stat.addr) : "none");
		TRACE(" /%u, flags 0x%x, blacklist", s.stat.prefixlen, (unsigned int)s.flags);
		for (const auto &e : s.blacklist)
			TRACE(" %s", trace_text(&e.addr));
		TRACE(" -> %d, listsize %u\n", rc, rc == 0 ? pool->listsize : 0);
	}
	if (rc != model.rc)
		fuzz_fail("ippool_new gave %d, the model %d (%s)", rc, model.rc, model.log.c_str());
	Run run{s, pool, model, {}, std::vector<int32_t>(model.listsize, none), 0, {}};
	run.check_log(model.log);
	if (rc != 0) {
		FUZZ_CHECK(pool == nullptr);
		return 0;
	}
	check_model(s, model);
	/* a large pool's members are checked once, at the end; so is what no step touched */
	if (run.large())
		run.check_record();
	else
		run.check_all("ippool_new");

	struct in46_addr req;
	for (int n = 0; n < max_ops && !in.empty(); n++) {
		uint8_t op = in.u8();

		switch (op % 10) {
		case 0:
		case 1: {
			bool given = read_request(in, s, model, &req, false);
			run.newip(given ? &req : nullptr, op % 10 == 1 ? 1 + (op >> 4) : 0);
			break;
		}
		case 2:
			if (model.listsize > 0)
				run.freeip(in.u32() % model.listsize);
			break;
		case 3:
			if (!read_request(in, s, model, &req, true))
				req.len = 0;
			run.getip(&req);
			break;
		case 4:
			if (!run.held.empty())
				run.freeip(run.slot_of(run.held[in.u8() % run.held.size()]));
			break;
		case 5:
		case 6: {
			/* a run of requests: up to count (0xffff: no limit), or to the first
			 * refusal */
			uint16_t count = in.u16();
			bool wantstatic = op % 10 == 6;
			struct in46_addr next = zero_request(model);
			if (wantstatic && !read_request(in, s, model, &next, false))
				break;
			/* a refusal leaves the pool as it was: the run stops there */
			uint32_t limit = count < model.listsize + 1 && count != 0xffff
			                         ? count
			                         : model.listsize + 1;
			for (uint32_t k = 0; k < limit; k++) {
				if (run.newip(&next, wantstatic) != 0)
					break;
				if (wantstatic)
					add_at(&next, next.len, 1);
			}
			if (!run.large())
				run.check_all("a run of requests");
			break;
		}
		case 7:
			/* everything held comes back, from the end of the held list or in slot
			 * order */
			if (op & 0x10) {
				while (!run.held.empty())
					run.freeip(run.slot_of(run.held.back()));
			}
			for (uint32_t i = 0; i < model.listsize; i++)
				if (run.held_at[i] != none)
					run.freeip(i);
			if (!run.large())
				run.check_all("releasing everything");
			break;
		case 8:
			if (model.listsize > 0)
				run.freeip_bad_inuse(in.u32() % model.listsize, 3 + (op >> 4));
			break;
		default:
			if (!run.held.empty()) {
				int32_t i = run.slot_of(run.held[in.u8() % run.held.size()]);
				if (!read_request(in, s, model, &req, true))
					req = blank_addr;
				if (model.inuse[i] == 2)
					run.freeip_moved((uint32_t)i, req);
			}
			break;
		}
		run.check_step("an operation");
	}

	/* Everything handed out comes back, and the pool is as good as new. */
	while (!run.held.empty())
		run.freeip(run.slot_of(run.held.back()));
	run.check_all("the last release");
	/* ASan's printf is slow: a large pool's dump would cost more than everything else */
	std::string got = run.large() ? "" : dump(pool);
	if (!run.large() && got != model_dump(model))
		fuzz_fail("the dump differs from the model's:\n%s\nthe model's:\n%s", got.c_str(),
		          model_dump(model).c_str());
	FUZZ_CHECK(ippool_free(pool) == 0);
	return 0;
}
