/*
 * Pool operation sequences: a small pool chosen by the input, then a
 * sequence of allocations, releases and lookups chosen by the input.
 *
 * Input, the pool: the dynamic prefix (none, blank, IPv4, IPv6 of length 16
 * or 8, or any length), its prefix length (at most 8 host bits, or a value
 * out of bounds that construction must refuse) and 16 address bytes; the
 * static range in the same way (also up to 8 host bits, or overlapping the
 * dynamic prefix); the flags byte; and up to four blacklist entries (near
 * the dynamic prefix, or of any length). Valid pools stay small so that the
 * fuzzer spends its time on the sequences.
 *
 * Input, the sequence: up to 256 operations, each one byte and its
 * arguments: ippool_newip dynamic or static with a request (the all-zero
 * address, an address near the dynamic prefix or the static range, a blank
 * one, one of any length up to 16, or none), ippool_freeip of any member
 * (free ones too) or of one the target holds, and ippool_getip.
 *
 * Checked after construction and after every operation: pool_check, with the
 * members the target holds (each member in exactly one place, the hash
 * holding exactly the dynamic members and the static ones in use, nothing
 * lost or handed out twice); results within the documented set; on every
 * failure the pool record, members and buckets byte for byte as before and
 * no output written; a member handed out is free before, unlinked, without
 * userdata, of the family asked for (a /64 for an IPv6 address), and a
 * static one carries the requested address; a release
 * succeeds exactly for a held member and clears its userdata; a lookup
 * finds only members matching the address and always finds a member whose
 * address equals it.
 */
#include "fuzz_support.h"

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

static const char *text(const struct in46_addr *a)
{
	static char buf[64];

	if (!a)
		return "(null)";
	if (a->len != 0 && a->len != 4 && a->len != 8 && a->len != 16) {
		snprintf(buf, sizeof(buf), "(len %u)", a->len);
		return buf;
	}
	snprintf(buf, sizeof(buf), "%s/len %u", in46a_ntoa(a), a->len);
	return buf;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	trace = getenv("FUZZ_TRACE") != nullptr;
	fuzz_quiet_logging();
	/* The dump goes to standard output; libFuzzer reports on standard error. */
	if (!freopen("/dev/null", "w", stdout))
		fuzz_fail("cannot send standard output to /dev/null");
	return 0;
}

static const int max_ops = 256;

/* Add n to the big-endian number in bytes [0, end) of a, carrying upward. */
static void add_at(struct in46_addr *a, unsigned int end, unsigned int n)
{
	for (int i = (int)end - 1; i >= 0 && n; i--) {
		n += a->v6.s6_addr[i];
		a->v6.s6_addr[i] = (uint8_t)n;
		n >>= 8;
	}
}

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

struct PoolParams {
	struct in46_prefix dyn, stat;
	bool has_dyn = false, has_stat = false;
	int flags = 0;
	std::vector<struct in46_prefix> blacklist;
	bool blacklist_null = false;
};

static void read_dynamic(FuzzReader &in, PoolParams &s)
{
	uint8_t kind = in.u8() % 8;

	memset(&s.dyn, 0, sizeof(s.dyn));
	in.bytes(&s.dyn.addr.v6, 16);
	s.has_dyn = kind != 0;
	switch (kind) {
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
	s.dyn.prefixlen =
	        read_prefixlen(in, v4 ? 32 : 8u * s.dyn.addr.len, v4 ? 32 : 64, 8, v4 ? 2 : 34);
}

static void read_static(FuzzReader &in, PoolParams &s)
{
	uint8_t kind = in.u8() % 6;

	memset(&s.stat, 0, sizeof(s.stat));
	in.bytes(&s.stat.addr.v6, 16);
	s.has_stat = kind != 0;
	switch (kind) {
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
	s.stat.prefixlen = read_prefixlen(in, width, width, 8, 0);
}

static void read_blacklist(FuzzReader &in, PoolParams &s)
{
	uint8_t b = in.u8();
	unsigned int n = (b & 0x7f) % 5;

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
}

/* What a caller could hand to ippool_newip() or ippool_getip(). */
static bool read_request(FuzzReader &in, const PoolParams &s, const struct ippool *pool,
                         struct in46_addr *req)
{
	uint8_t kind = in.u8();

	memset(req, 0, sizeof(*req));
	switch (kind % 8) {
	case 0:
		/* the all-zero request of the pool's own length */
		req->len = pool->listsize > 0 && pool->members[0].addr.len
		                   ? pool->members[0].addr.len
		                   : 4;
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
		add_at(req, req->len, in.u8());
		break;
	case 6:
		req->len = in.u8() % 17;
		in.bytes(&req->v6, 16);
		break;
	default:
		return false; /* no request at all */
	}
	return true;
}

struct Run {
	const PoolParams &params;
	struct ippool *pool;
	long dynamic_count;
	std::vector<const ippool_member *> held;
	int marker; /* userdata of the members the target holds */

	void check_pool(const char *after)
	{
		std::string why = pool_check(pool, held, dynamic_count);

		if (!why.empty())
			fuzz_fail("pool inconsistent after %s: %s", after, why.c_str());
	}

	bool is_member(const struct ippool_member *m) const
	{
		return m >= pool->members && m < pool->members + pool->listsize;
	}

	size_t held_index(const struct ippool_member *m) const
	{
		for (size_t i = 0; i < held.size(); i++)
			if (held[i] == m)
				return i;
		return held.size();
	}

	static bool names_address(const struct in46_addr *a)
	{
		static const uint8_t zero[16] = {};

		return (a->len == 4 || a->len == 16) && memcmp(&a->v6, zero, a->len) != 0;
	}

	void newip(const struct in46_addr *req, int statip)
	{
		struct ippool_member *sentinel = (struct ippool_member *)&marker;
		struct ippool_member *m = sentinel;
		PoolSnapshot before(pool);
		int rc = ippool_newip(pool, &m, req, statip);

		TRACE("newip %s statip %d -> %d", text(req), statip, rc);
		TRACE(rc == 0 ? " member %td\n" : "\n", m - pool->members);

		if (rc != 0) {
			FUZZ_CHECK(rc == -1 || rc == -200 || rc == -204 || rc == -211 ||
			           rc == -220);
			FUZZ_CHECK(m == sentinel);
			FUZZ_CHECK(before == PoolSnapshot(pool));
			FUZZ_CHECK(req || rc == -1);
			check_pool("a refused ippool_newip");
			return;
		}
		FUZZ_CHECK(req);
		FUZZ_CHECK(is_member(m));
		FUZZ_CHECK(held_index(m) == held.size());
		FUZZ_CHECK(m->inuse == 1 || m->inuse == 2);
		FUZZ_CHECK(statip || m->inuse == 1);
		FUZZ_CHECK(!m->prev && !m->next);
		FUZZ_CHECK(!m->userdata);
		if (m->inuse == 2) {
			FUZZ_CHECK(names_address(req));
			FUZZ_CHECK(in46a_equal(&m->addr, req));
		} else {
			/* the family asked for; an IPv6 address is served with its /64 */
			FUZZ_CHECK(m->addr.len == req->len || (req->len == 16 && m->addr.len == 8));
		}
		m->userdata = &marker;
		held.push_back(m);
		check_pool("ippool_newip");
	}

	void freeip(struct ippool_member *m)
	{
		size_t h = held_index(m);
		bool was_static = m->inuse == 2;
		PoolSnapshot before(pool);
		int rc = ippool_freeip(pool, m);

		TRACE("freeip member %td -> %d\n", m - pool->members, rc);

		if (h == held.size()) {
			FUZZ_CHECK(rc == -1);
			FUZZ_CHECK(before == PoolSnapshot(pool));
			check_pool("a refused ippool_freeip");
			return;
		}
		FUZZ_CHECK(rc == 0);
		FUZZ_CHECK(m->inuse == 0);
		FUZZ_CHECK(!m->userdata);
		if (was_static) {
			static const struct in46_addr blank = {};
			FUZZ_CHECK(m->addr.len == 0 && memcmp(&m->addr.v6, &blank.v6, 16) == 0);
		}
		held.erase(held.begin() + (long)h);
		check_pool("ippool_freeip");
	}

	void getip(const struct in46_addr *req)
	{
		struct ippool_member *sentinel = (struct ippool_member *)&marker;
		struct ippool_member *m = sentinel;
		PoolSnapshot before(pool);
		int rc = ippool_getip(pool, &m, req);

		TRACE("getip %s -> %d\n", text(req), rc);

		FUZZ_CHECK(before == PoolSnapshot(pool));
		if (rc == 0) {
			FUZZ_CHECK(is_member(m));
			FUZZ_CHECK(m->addr.len != 0);
			FUZZ_CHECK(in46a_prefix_equal(&m->addr, req));
		} else {
			FUZZ_CHECK(rc == -1);
			FUZZ_CHECK(m == nullptr);
			/* The hash must find every member filed under this very address. */
			for (uint32_t i = 0; i < pool->listsize; i++) {
				const struct ippool_member &x = pool->members[i];
				bool same = x.addr.len != 0 && in46a_equal(&x.addr, req);
				bool its64 = req->len == 16 && x.addr.len == 8 &&
				             memcmp(&x.addr.v6, &req->v6, 8) == 0;
				if (same || its64)
					fuzz_fail("ippool_getip missed member %u", i);
			}
		}
		/* A null result pointer is allowed and changes nothing. */
		FUZZ_CHECK(ippool_getip(pool, nullptr, req) == rc);
		check_pool("ippool_getip");
	}
};

static void check_fresh_pool(const PoolParams &s, const struct ippool *pool, long dynamic_count)
{
	FUZZ_CHECK(pool->dynallowed == (s.has_dyn ? 1 : 0));
	FUZZ_CHECK(pool->statallowed == (s.has_stat ? 1 : 0));
	if (s.has_stat && s.stat.addr.len != 0) {
		unsigned int host = 8u * s.stat.addr.len - s.stat.prefixlen;
		FUZZ_CHECK(pool->listsize - (uint32_t)dynamic_count ==
		           (host >= 16 ? 65536u : 1u << host));
		FUZZ_CHECK(in46a_equal(&pool->statnet, &s.stat.addr));
		FUZZ_CHECK(pool->statnetlen == s.stat.prefixlen);
	} else {
		FUZZ_CHECK(pool->listsize == (uint32_t)dynamic_count);
	}
	if (s.has_dyn && s.dyn.addr.len == 4)
		FUZZ_CHECK(dynamic_count <= (1l << (32 - s.dyn.prefixlen)));
	/* No blacklisted address (or, for IPv6, /64) is handed out. */
	for (long i = 0; i < dynamic_count; i++) {
		const struct in46_addr &a = pool->members[i].addr;
		for (const auto &e : s.blacklist)
			if ((a.len == 4) == (e.addr.len == 4) && in46a_prefix_equal(&a, &e.addr))
				fuzz_fail("blacklisted address in member %ld", i);
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzReader in(data, size);
	PoolParams s;
	struct ippool *pool = (struct ippool *)&s; /* must be overwritten */

	read_dynamic(in, s);
	read_static(in, s);
	s.flags = (int)in.u8();
	read_blacklist(in, s);

	int rc = ippool_new(&pool, s.has_dyn ? &s.dyn : nullptr, s.has_stat ? &s.stat : nullptr,
	                    s.flags, s.blacklist_null ? nullptr : s.blacklist.data(),
	                    s.blacklist.size());

	if (trace) {
		TRACE("new dyn %s", s.has_dyn ? text(&s.dyn.addr) : "none");
		TRACE(" /%u, stat %s", s.dyn.prefixlen, s.has_stat ? text(&s.stat.addr) : "none");
		TRACE(" /%u, flags 0x%x, blacklist", s.stat.prefixlen, (unsigned int)s.flags);
		for (const auto &e : s.blacklist)
			TRACE(" %s", text(&e.addr));
		TRACE(" -> %d, listsize %u\n", rc, rc == 0 ? pool->listsize : 0);
	}
	if (rc != 0) {
		FUZZ_CHECK(rc == -1);
		FUZZ_CHECK(pool == nullptr);
		return 0;
	}
	FUZZ_CHECK(pool != nullptr);

	/* A fresh pool's dynamic members carry addresses, its static ones none. */
	long dynamic_count = 0;
	while (dynamic_count < (long)pool->listsize && pool->members[dynamic_count].addr.len != 0)
		dynamic_count++;
	check_fresh_pool(s, pool, dynamic_count);

	Run run{s, pool, dynamic_count, {}, 0};
	run.check_pool("ippool_new");

	struct in46_addr req;
	for (int n = 0; n < max_ops && !in.empty(); n++) {
		uint8_t op = in.u8();

		switch (op % 5) {
		case 0:
		case 1: {
			bool given = read_request(in, s, pool, &req);
			run.newip(given ? &req : nullptr, op % 5 == 1 ? 1 + (op >> 3) : 0);
			break;
		}
		case 2:
			if (pool->listsize > 0)
				run.freeip(&pool->members[in.u16() % pool->listsize]);
			break;
		case 3:
			if (!read_request(in, s, pool, &req))
				req.len = 0;
			run.getip(&req);
			break;
		default:
			if (!run.held.empty())
				run.freeip((struct ippool_member *)
				                   run.held[in.u8() % run.held.size()]);
			break;
		}
	}

	/* Everything handed out comes back, and the pool is as good as new. */
	while (!run.held.empty())
		run.freeip((struct ippool_member *)run.held.back());
	FUZZ_CHECK(ippool_printaddr(pool) == 0);
	FUZZ_CHECK(ippool_free(pool) == 0);
	return 0;
}
