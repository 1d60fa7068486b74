// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * Benchmarks of the pool, its hash and the address text, each beside
 * references measured in the same rounds (bench_goals.h: every ratio is taken
 * round by round, the variants of a set in an order rotated each round):
 *
 *  - C, the same structure walked by minimal inline code: the pool's own
 *    buckets, chains, hash and free lists, the key in a register, no request
 *    record and no barrier, with nothing around them but the work a lookup
 *    or a named request must do (a key compare per member, an unlink and an
 *    append);
 *  - F, the floor: the member at the key's offset in the same member array,
 *    one compare, inline and behind a call the compiler cannot inline; for
 *    requests the same list work on the same pool, inline or behind calls;
 *  - an identical-result construction: the arrays allocated, given the same
 *    huge-page advice as ippool_new() (and, as a reference, none), and
 *    filled in one backward pass, each member filed at the head of its
 *    chain, which gives the very pool that ippool_new() gives;
 *  - what a user might write instead: a pool on std::unordered_map and
 *    std::deque with the same rules. The pool's hash is fixed (it decides
 *    every member's bucket and so the order of each chain), so these ratios
 *    are reference figures, not goals.
 *
 * The C++ layer (gwcore::pool, gwcore::lease, gwcore::address) runs beside
 * the C calls it wraps, on the same pools with the same keys.
 *
 * Every loop, the pool's and the references', counts the members found or
 * handed out in a local, checked after the rounds, so that nothing is thrown
 * away and nothing goes through memory but what the pool's own call forces.
 *
 * Pools of 2^8, 2^16, 2^20 and 2^24 members are IPv4 /24, /16, /12 and /8
 * prefixes (and IPv6 prefixes of as many /64s). A 2^24 pool takes about
 * 1.3 GiB, the run about 6 GiB at its peak; GWBENCH_MAX_BITS=20 in the
 * environment leaves that size out.
 * Keys are pseudo-random picks, the same for the pool and its references;
 * pools for lookups and named requests are aged (their free list shuffled by
 * random named requests and releases) before any timing, and the pool and
 * its references run on the very same pool. Unnamed allocation runs on fresh
 * lists.
 *
 * Google Benchmark runs what has no reference to be interleaved with (the
 * hash, the address text); --benchmark_filter selects among the rounds'
 * variants too. The program ends with the figures per operation, the ratios
 * against their goals (met or MISSED) or as reference figures, the rows that
 * other files added (bench_goals.h), and the verdict over every goal run.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <velacore/logging.h>

#include <gwcore/debug.h>
#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>
#include <gwcore/ippool.hpp>
#include <gwcore/lookup.h>
#include <gwcore/startup.h>

#include "bench_goals.h"
#include "gw_bytes.h"
#include "gw_lookup2.h"

namespace
{

/* Pool sizes, as powers of two of the member count. */
constexpr int size_bits[] = {8, 16, 20, 24};
/* The unordered_map pool is left out above this size: its build alone takes longer than the rest.
 */
constexpr int map_max_bits = 20;

/* The largest size run: 24, or GWBENCH_MAX_BITS from the environment. */
int max_bits()
{
	static int bits = [] {
		const char *e = std::getenv("GWBENCH_MAX_BITS");
		return e && *e ? std::atoi(e) : 24;
	}();
	return bits;
}

/* Dynamic prefixes start at 10.0.0.0 (a /8 at most), static ranges at 172.16.0.0. */
constexpr uint32_t dyn_base = 0x0a000000;
constexpr uint32_t stat_base = 0xac100000;
/* 11.0.0.0 on: outside every pool built here, for lookups that miss. */
constexpr uint32_t miss_base = 0x0b000000;

/* A static range of 2^16 addresses or more gets 2^16 slots. */
constexpr int max_static_bits = 16;

/* Enough picks that a large pool's members and buckets are visited all over. */
constexpr size_t pick_count = size_t(1) << 20;
constexpr size_t pick_mask = pick_count - 1;

in46_addr v4(uint32_t host)
{
	in46_addr a{};
	a.len = 4;
	a.v4.s_addr = htonl(host);
	return a;
}

/* The IPv6 pools: 2001:db8::/(64 - bits), one /64 per member. */
in46_addr v6_base()
{
	static const in46_addr base = [] {
		in46_addr a{};
		a.len = 16;
		inet_pton(AF_INET6, "2001:db8::", &a.v6);
		return a;
	}();
	return base;
}

/* A full IPv6 address inside the /64 at offset off from the IPv6 pool's start. */
in46_addr v6_in(uint32_t off, uint32_t iface)
{
	in46_addr a = v6_base();
	uint32_t hi;
	std::memcpy(&hi, &a.v6.s6_addr[4], 4);
	hi = htonl(ntohl(hi) + off);
	std::memcpy(&a.v6.s6_addr[4], &hi, 4);
	iface = htonl(iface | 1);
	std::memcpy(&a.v6.s6_addr[12], &iface, 4);
	return a;
}

/*
 * Offsets below 2^bits in a fixed pseudo-random order (xorshift64*), so that
 * the pool and the reference see the same keys and every run the same.
 */
const std::vector<uint32_t> &picks(int bits)
{
	static std::map<int, std::vector<uint32_t>> cache;
	auto it = cache.find(bits);
	if (it != cache.end())
		return it->second;

	std::vector<uint32_t> v(pick_count);
	uint64_t x = 0x9e3779b97f4a7c15ull ^ (uint64_t)bits;
	for (auto &p : v) {
		x ^= x >> 12;
		x ^= x << 25;
		x ^= x >> 27;
		p = (uint32_t)((x * 0x2545f4914f6cdd1dull) >> 32) & ((uint32_t(1) << bits) - 1);
	}
	return cache.emplace(bits, std::move(v)).first->second;
}

enum class kind { v4_aged, v4_fresh, v4_static, v6 };

/*
 * The pool a benchmark runs on, built (and aged) once and kept to the end of
 * the run: building and ageing a 2^24 pool takes seconds, and with the
 * repetitions interleaved every benchmark comes back to its pool many times.
 * The kept pools take about 5.5 GiB with the 2^24 size (8 GiB at the peak,
 * with the floor's list or a pool under construction beside them), some
 * 350 MiB without.
 */
ippool *build_pool(int bits, kind k)
{
	ippool *pool = nullptr;
	in46_prefix dyn{};
	in46_prefix stat{};
	if (k == kind::v6) {
		dyn.addr = v6_base();
		dyn.prefixlen = (uint8_t)(64 - bits);
	} else {
		dyn.addr = v4(dyn_base);
		dyn.prefixlen = (uint8_t)(32 - bits);
	}
	stat.addr = v4(stat_base);
	stat.prefixlen = (uint8_t)(32 - std::min(bits, max_static_bits));
	if (ippool_new(&pool, &dyn, k == kind::v4_static ? &stat : nullptr, 0, nullptr, 0) != 0) {
		ippool_free(pool);
		return nullptr;
	}
	if (k == kind::v4_aged) {
		/* Random named requests and releases shuffle the free list. */
		const auto &keys = picks(bits);
		size_t rounds = std::min<size_t>(pool->listsize, size_t(1) << 22);
		for (size_t i = 0; i < rounds; i++) {
			in46_addr req = v4(dyn_base + keys[(i * 7 + 3) & pick_mask]);
			ippool_member *m;
			if (ippool_newip(pool, &m, &req, 0) != 0 || ippool_freeip(pool, m) != 0) {
				ippool_free(pool);
				return nullptr;
			}
		}
	}
	return pool;
}

std::map<std::pair<int, kind>, ippool *> &pools()
{
	static std::map<std::pair<int, kind>, ippool *> all;
	return all;
}

ippool *shared_pool(int bits, kind k)
{
	auto key = std::make_pair(bits, k);
	auto it = pools().find(key);
	if (it != pools().end())
		return it->second;
	return pools()[key] = build_pool(bits, k);
}

void free_shared_pools()
{
	for (auto &[key, pool] : pools())
		ippool_free(pool);
	pools().clear();
}

/* ---- the same structure, minimal inline code ----------------------------- */

/* The first IPv4 member of key's chain with key's address (network order). */
inline ippool_member *inline_find4(const ippool *p, uint32_t key)
{
	for (ippool_member *m = p->buckets[gw_lookup2_4(&key) & p->bucketmask]; m; m = m->hashnext)
		if (m->addr.len == 4 && m->addr.v4.s_addr == key)
			return m;
	return nullptr;
}

/* The /64 member of a full IPv6 address. */
inline ippool_member *inline_find64(const ippool *p, const in6_addr &a)
{
	uint64_t key;
	std::memcpy(&key, a.s6_addr, 8);
	for (ippool_member *m = p->buckets[gw_lookup2_8(a.s6_addr) & p->bucketmask]; m;
	     m = m->hashnext) {
		uint64_t k;
		std::memcpy(&k, m->addr.v6.s6_addr, 8);
		if (m->addr.len == 8 && k == key)
			return m;
	}
	return nullptr;
}

inline void inline_unlink(ippool *p, ippool_member *m)
{
	if (m->prev)
		m->prev->next = m->next;
	else
		p->firstdyn = m->next;
	if (m->next)
		m->next->prev = m->prev;
	else
		p->lastdyn = m->prev;
	m->prev = m->next = nullptr;
}

inline void inline_append(ippool *p, ippool_member *m)
{
	m->prev = p->lastdyn;
	if (p->lastdyn)
		p->lastdyn->next = m;
	else
		p->firstdyn = m;
	p->lastdyn = m;
}

/* The pool's own huge-page advice, for the reference that takes it too. */
void advise_huge(void *start, size_t bytes)
{
	const uintptr_t huge = (uintptr_t)2 << 20;
	uintptr_t from = ((uintptr_t)start + huge - 1) & ~(huge - 1);
	uintptr_t to = ((uintptr_t)start + bytes) & ~(huge - 1);
	if (bytes >= 4 * huge && to > from)
		(void)madvise((void *)from, to - from, MADV_HUGEPAGE);
}

/*
 * The identical-result construction of an IPv4 pool of 2^bits members from
 * base: the same three arrays, filled in one backward pass, each member filed
 * at the head of its chain. With advise, the member and bucket arrays get the
 * same huge-page advice as ippool_new().
 */
/* What identical_build() allocated; not ippool_free(), which is for pools from ippool_new(). */
void identical_free(ippool *p)
{
	if (!p)
		return;
	std::free(p->buckets);
	std::free(p->members);
	std::free(p);
}

ippool *identical_build(uint32_t base, int bits, bool advise)
{
	const uint32_t n = uint32_t(1) << bits;
	ippool *p = (ippool *)std::calloc(1, sizeof(*p));
	if (!p)
		return nullptr;
	p->listsize = n;
	p->dynallowed = 1;
	p->members = (ippool_member *)std::calloc(n, sizeof(*p->members));
	p->bucketbits = bits;
	p->bucketcount = n;
	p->bucketmask = n - 1;
	p->buckets = (ippool_member **)std::calloc(n, sizeof(*p->buckets));
	if (!p->members || !p->buckets) {
		identical_free(p);
		return nullptr;
	}
	if (advise) {
		advise_huge(p->members, (size_t)n * sizeof(*p->members));
		advise_huge(p->buckets, (size_t)n * sizeof(*p->buckets));
	}
	ippool_member *ms = p->members;
	auto bucket = [p, base](uint32_t i) {
		const uint32_t key = htonl(base + i);
		return gw_lookup2_4(&key) & p->bucketmask;
	};
	/*
	 * Bucket arrays beyond the cache: the bucket of the slot `ahead` below is
	 * hashed and prefetched, so that the misses overlap, as ippool_new() has
	 * its own lead cursor for; a floor without it would flatter the pool.
	 */
	constexpr uint32_t ahead = 16;
	const bool lead = n > (uint32_t(1) << 15);
	uint32_t ring[ahead] = {};
	for (uint32_t k = 0; lead && k < ahead && k < n; k++) {
		ring[k] = bucket(n - 1 - k);
		__builtin_prefetch(&p->buckets[ring[k]], 1);
	}
	for (uint32_t i = n, k = 0; i-- > 0; k = (k + 1) % ahead) {
		ippool_member *m = &ms[i];
		uint32_t b = lead ? ring[k] : bucket(i);
		if (lead && i >= ahead) {
			ring[k] = bucket(i - ahead);
			__builtin_prefetch(&p->buckets[ring[k]], 1);
		}
		m->addr.len = 4;
		m->addr.v4.s_addr = htonl(base + i);
		m->owner = p;
		m->prev = i > 0 ? m - 1 : nullptr;
		m->next = i + 1 < n ? m + 1 : nullptr;
		ippool_member **head = &p->buckets[b];
		m->hashnext = *head;
		*head = m;
	}
	p->firstdyn = &ms[0];
	p->lastdyn = &ms[n - 1];
	return p;
}

/* ---- the floor: a direct index into the member array ----------------------- */

/*
 * The physical floor of a lookup: the member at the key's offset from the
 * prefix's first address, one compare, on the pool's own member array (a
 * pool without blacklist, so the offset is the slot). The bounds are read
 * from a record of their own, as the pool reads its own.
 */
struct floor_index {
	ippool_member *members;
	uint32_t count;
	uint32_t base; /* host order */
};

floor_index floor_of(const ippool *p)
{
	return floor_index{p->members, p->listsize, dyn_base};
}

inline ippool_member *floor_find(const floor_index &f, uint32_t key)
{
	const uint32_t off = ntohl(key) - f.base;
	return off < f.count && f.members[off].addr.v4.s_addr == key ? &f.members[off] : nullptr;
}

__attribute__((noinline)) ippool_member *floor_find_call(const floor_index *f, uint32_t key)
{
	return floor_find(*f, key);
}

/* The same for the /64 of a full IPv6 address in a pool from v6_base(). */
struct floor_index6 {
	ippool_member *members;
	uint64_t count;
	uint64_t base;
};

floor_index6 floor6_of(const ippool *p)
{
	in46_addr b = v6_base();
	return floor_index6{p->members, p->listsize, gw_load64be(b.v6.s6_addr)};
}

inline ippool_member *floor_find6(const floor_index6 &f, const in6_addr &a)
{
	const uint64_t key = gw_load64be(a.s6_addr);
	const uint64_t off = key - f.base;
	return off < f.count && gw_load64be(f.members[off].addr.v6.s6_addr) == key ? &f.members[off]
	                                                                           : nullptr;
}

/* A named dynamic request and its release, as the floor does them: the list work inline. */
inline ippool_member *take_named(ippool *p, ippool_member *m)
{
	if (!m || m->inuse)
		m = p->firstdyn;
	inline_unlink(p, m);
	m->inuse = 1;
	return m;
}

inline void give_back(ippool *p, ippool_member *m)
{
	inline_append(p, m);
	m->inuse = 0;
	m->userdata = nullptr;
}

__attribute__((noinline)) ippool_member *floor_take_call(ippool *p, const floor_index *f,
                                                         uint32_t key)
{
	return take_named(p, floor_find(*f, key));
}

__attribute__((noinline)) ippool_member *floor_pop_call(ippool *p)
{
	return take_named(p, nullptr);
}

__attribute__((noinline)) void floor_give_call(ippool *p, ippool_member *m)
{
	give_back(p, m);
}

/* ---- the C++ layer --------------------------------------------------------- */

/*
 * A gwcore::pool handle over one of the run's shared pools, which stays the
 * run's: the handle gives it up when the benchmark ends instead of freeing it.
 */
struct borrowed_pool {
	gwcore::pool handle;

	explicit borrowed_pool(ippool *p) noexcept : handle(gwcore::pool::adopt(p).value())
	{
	}
	~borrowed_pool()
	{
		(void)handle.release();
	}
	borrowed_pool(const borrowed_pool &) = delete;
	borrowed_pool &operator=(const borrowed_pool &) = delete;
};

/* ---- what a user might write instead ------------------------------------ */

struct ref_entry {
	uint32_t addr;
	uint8_t inuse; /* 0 free, 1 dynamic, 2 static */
	uint32_t seq;  /* bumped at every release: queue slots of older rounds are stale */
};

/*
 * Named requests take an entry out of the middle of the FIFO, which a deque
 * cannot do in constant time, so the queue keeps (entry, round) pairs and
 * skips stale ones; it is compacted when stale pairs outnumber live ones.
 */
struct ref_pool {
	std::unordered_map<uint32_t, ref_entry> by_addr;
	std::deque<std::pair<ref_entry *, uint32_t>> free_q;
	size_t nfree = 0;
	uint32_t stat_first = 0;
	uint32_t stat_count = 0;
	uint32_t stat_free = 0;

	ref_pool(int bits, bool with_static)
	{
		uint32_t n = uint32_t(1) << bits;
		if (with_static) {
			stat_first = stat_base;
			stat_count = stat_free = uint32_t(1) << std::min(bits, max_static_bits);
		}
		by_addr.reserve(n + stat_count);
		for (uint32_t i = 0; i < n; i++) {
			ref_entry &e = by_addr[dyn_base + i];
			e = ref_entry{dyn_base + i, 0, 0};
			free_q.emplace_back(&e, 0);
		}
		nfree = n;
	}

	ref_entry *take(ref_entry *e, uint8_t how)
	{
		e->inuse = how;
		nfree--;
		return e;
	}

	/* A dynamic request: the named entry when it is a free dynamic one, else the head. */
	ref_entry *alloc_dynamic(uint32_t want)
	{
		if (want != 0) {
			auto it = by_addr.find(want);
			if (it != by_addr.end() && it->second.inuse == 0)
				return take(&it->second, 1);
		}
		while (!free_q.empty()) {
			auto [e, seq] = free_q.front();
			free_q.pop_front();
			if (e->inuse == 0 && e->seq == seq)
				return take(e, 1);
		}
		return nullptr;
	}

	void free_dynamic(ref_entry *e)
	{
		e->inuse = 0;
		e->seq++;
		free_q.emplace_back(e, e->seq);
		nfree++;
		if (free_q.size() > 2 * nfree + 64)
			std::erase_if(free_q, [](const std::pair<ref_entry *, uint32_t> &q) {
				return q.first->inuse != 0 || q.first->seq != q.second;
			});
	}

	/*
	 * A static request: out of range refused; a free dynamic entry of that
	 * address is taken as a dynamic one, as the pool does; otherwise a new
	 * entry is filed under the address while it is in use.
	 */
	ref_entry *alloc_static(uint32_t want)
	{
		if (want - stat_first >= stat_count)
			return nullptr;
		auto [it, inserted] = by_addr.try_emplace(want, ref_entry{want, 2, 0});
		if (!inserted)
			return it->second.inuse ? nullptr : take(&it->second, 1);
		if (stat_free == 0) {
			by_addr.erase(it);
			return nullptr;
		}
		stat_free--;
		return &it->second;
	}

	void free_static(ref_entry *e)
	{
		by_addr.erase(e->addr);
		stat_free++;
	}

	const ref_entry *find(uint32_t addr) const
	{
		auto it = by_addr.find(addr);
		return it == by_addr.end() ? nullptr : &it->second;
	}
};

/* ---- benchmarks ---------------------------------------------------------- */

/* "<what>/2^<bits>", the name of a benchmark run on a pool size. */
std::string sized(const std::string &what, int bits)
{
	char buf[96];
	std::snprintf(buf, sizeof(buf), "%s/2^%d", what.c_str(), bits);
	return buf;
}

void bm_lookup(benchmark::State &state, int len)
{
	uint8_t key[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	uint8_t i = 0;
	for (auto _ : state) {
		key[len - 1] = i++;
		benchmark::DoNotOptimize(key);
		uint64_t h = lookup(key, (uint64_t)len, 0);
		benchmark::DoNotOptimize(h);
	}
}

void bm_ntop(benchmark::State &state, bool six)
{
	in46_addr a{};
	if (six) {
		a.len = 16;
		inet_pton(AF_INET6, "2001:db8:85a3::8a2e:370:7334", &a.v6);
	} else {
		a = v4(0xc0a81701);
	}
	char buf[256];
	for (auto _ : state) {
		benchmark::DoNotOptimize(a);
		const char *s = in46a_ntop(&a, buf, sizeof(buf));
		benchmark::DoNotOptimize(s);
	}
}

template <class F, class... A>
benchmark::internal::Benchmark *reg(const std::string &name, F f, A... args)
{
	return benchmark::RegisterBenchmark(name.c_str(), f, args...);
}

/* Google Benchmark runs what has no reference to be interleaved with: the hash and the text. */
void register_all()
{
	for (int len : {4, 8, 16})
		reg("lookup/" + std::to_string(len), bm_lookup, len);
	reg("in46a_ntop/ipv4", bm_ntop, false);
	reg("in46a_ntop/ipv6", bm_ntop, true);
}

/* ---- the work each variant does, in batches ------------------------------- */

/*
 * Keys in network order, one per pick: base plus the pick, so that the pool,
 * its references and every round see the same keys.
 */
const std::vector<uint32_t> &keys_of(int bits, uint32_t base)
{
	static std::map<std::pair<int, uint32_t>, std::vector<uint32_t>> cache;
	auto key = std::make_pair(bits, base);
	auto it = cache.find(key);
	if (it != cache.end())
		return it->second;
	std::vector<uint32_t> v;
	v.reserve(pick_count);
	for (uint32_t p : picks(bits))
		v.push_back(htonl(base + p));
	return cache.emplace(key, std::move(v)).first->second;
}

const std::vector<in6_addr> &keys6_of(int bits)
{
	static std::map<int, std::vector<in6_addr>> cache;
	auto it = cache.find(bits);
	if (it != cache.end())
		return it->second;
	std::vector<in6_addr> v;
	v.reserve(pick_count);
	for (uint32_t p : picks(bits))
		v.push_back(v6_in(p, p * 2654435761u).v6);
	return cache.emplace(bits, std::move(v)).first->second;
}

/*
 * What one variant works on. Every loop keeps its cursor and its count in
 * locals, so that only what the pool's own call forces goes through memory;
 * found counts members found or handed out and is checked against the work
 * done once the variant has run.
 */
struct work {
	ippool *pool = nullptr;
	const uint32_t *keys = nullptr;
	const in6_addr *keys6 = nullptr;
	floor_index floor{};
	floor_index6 floor6{};
	size_t at = 0;
	uint64_t done = 0;
	uint64_t found = 0;
};

using batch = void (*)(work &w, size_t n);

/* The loop of every lookup variant: FIND(pool, key) gives the member or null. */
#define LOOKUP_LOOP(w, n, FIND)                                                                    \
	do {                                                                                       \
		size_t at = (w).at;                                                                \
		uint64_t found = 0;                                                                \
		for (size_t k = 0; k < (n); k++) {                                                 \
			const uint32_t key = (w).keys[at++ & pick_mask];                           \
			const ippool_member *m = FIND;                                             \
			found += m != nullptr;                                                     \
		}                                                                                  \
		(w).at = at;                                                                       \
		(w).found += found;                                                                \
		(w).done += (n);                                                                   \
	} while (0)

/* The calls as their callers make them: the request record is what the call takes. */
inline ippool_member *call_getip(ippool *pool, in46_addr &req)
{
	ippool_member *m = nullptr;
	(void)ippool_getip(pool, &m, &req);
	return m;
}

inline ippool_member *call_newip(ippool *pool, const in46_addr &req, int wantstatic)
{
	ippool_member *m = nullptr;
	return ippool_newip(pool, &m, &req, wantstatic) == 0 ? m : nullptr;
}

/* ippool_getip: the request record is what its callers must build. */
void getip_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	in46_addr req{};
	req.len = 4;
	LOOKUP_LOOP(w, n, (req.v4.s_addr = key, call_getip(pool, req)));
}

/* ippool_getip4: the key in a register, the member as the result. */
void getip4_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	LOOKUP_LOOP(w, n, ippool_getip4(pool, in_addr{key}));
}

/* C: the pool's own buckets, chains and hash, walked inline. */
void getip_inline(work &w, size_t n)
{
	const ippool *pool = w.pool;
	LOOKUP_LOOP(w, n, inline_find4(pool, key));
}

/* F: the direct index, inline. */
void getip_floor(work &w, size_t n)
{
	const floor_index f = w.floor;
	LOOKUP_LOOP(w, n, floor_find(f, key));
}

/* F behind a call the compiler cannot inline. */
void getip_floor_call(work &w, size_t n)
{
	const floor_index *f = &w.floor;
	LOOKUP_LOOP(w, n, floor_find_call(f, key));
}

/* gwcore::pool::find() of an IPv4 address, which wraps ippool_getip4. */
void getip_cxx(work &w, size_t n)
{
	borrowed_pool pool(w.pool);
	LOOKUP_LOOP(w, n, pool.handle.find(in_addr{key}));
}

/* gwcore::pool::find() of an address record, which wraps ippool_getip for what is not IPv4. */
void getip_cxx_record(work &w, size_t n)
{
	borrowed_pool pool(w.pool);
	in46_addr req{};
	req.len = 4;
	LOOKUP_LOOP(w, n, (req.v4.s_addr = key, pool.handle.find(req)));
}

#define LOOKUP6_LOOP(w, n, FIND)                                                                   \
	do {                                                                                       \
		size_t at = (w).at;                                                                \
		uint64_t found = 0;                                                                \
		for (size_t k = 0; k < (n); k++) {                                                 \
			const in6_addr &key = (w).keys6[at++ & pick_mask];                         \
			const ippool_member *m = FIND;                                             \
			found += m != nullptr;                                                     \
		}                                                                                  \
		(w).at = at;                                                                       \
		(w).found += found;                                                                \
		(w).done += (n);                                                                   \
	} while (0)

void getip6_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	in46_addr req{};
	req.len = 16;
	LOOKUP6_LOOP(w, n, (req.v6 = key, call_getip(pool, req)));
}

void getip6_entry(work &w, size_t n)
{
	ippool *pool = w.pool;
	LOOKUP6_LOOP(w, n, ippool_getip6(pool, &key));
}

void getip6_inline(work &w, size_t n)
{
	const ippool *pool = w.pool;
	LOOKUP6_LOOP(w, n, inline_find64(pool, key));
}

void getip6_floor(work &w, size_t n)
{
	const floor_index6 f = w.floor6;
	LOOKUP6_LOOP(w, n, floor_find6(f, key));
}

/* The loop of every allocate + release variant: TAKE gives the member handed out, GIVE returns it.
 */
#define TAKE_LOOP(w, n, TAKE, GIVE)                                                                \
	do {                                                                                       \
		size_t at = (w).at;                                                                \
		uint64_t found = 0;                                                                \
		for (size_t k = 0; k < (n); k++) {                                                 \
			const uint32_t key = (w).keys[at++ & pick_mask];                           \
			(void)key;                                                                 \
			ippool_member *m = TAKE;                                                   \
			found += m != nullptr;                                                     \
			GIVE;                                                                      \
		}                                                                                  \
		(w).at = at;                                                                       \
		(w).found += found;                                                                \
		(w).done += (n);                                                                   \
	} while (0)

/* A dynamic request naming a free address, and its release. */
void named_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	in46_addr req{};
	req.len = 4;
	TAKE_LOOP(w, n, (req.v4.s_addr = key, call_newip(pool, req, 0)),
	          (m ? (void)ippool_freeip(pool, m) : (void)0));
}

void named_inline(work &w, size_t n)
{
	ippool *pool = w.pool;
	TAKE_LOOP(w, n, take_named(pool, inline_find4(pool, key)), give_back(pool, m));
}

void named_floor(work &w, size_t n)
{
	ippool *pool = w.pool;
	const floor_index f = w.floor;
	TAKE_LOOP(w, n, take_named(pool, floor_find(f, key)), give_back(pool, m));
}

void named_floor_call(work &w, size_t n)
{
	ippool *pool = w.pool;
	const floor_index *f = &w.floor;
	TAKE_LOOP(w, n, floor_take_call(pool, f, key), floor_give_call(pool, m));
}

/* A request naming no address, and its release: the head of the list, appended at its tail. */
void dynamic_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	const in46_addr req = v4(0);
	TAKE_LOOP(w, n, call_newip(pool, req, 0), (m ? (void)ippool_freeip(pool, m) : (void)0));
}

void dynamic_floor(work &w, size_t n)
{
	ippool *pool = w.pool;
	TAKE_LOOP(w, n, take_named(pool, nullptr), give_back(pool, m));
}

void dynamic_floor_call(work &w, size_t n)
{
	ippool *pool = w.pool;
	TAKE_LOOP(w, n, floor_pop_call(pool), floor_give_call(pool, m));
}

void dynamic_cxx(work &w, size_t n)
{
	borrowed_pool pool(w.pool);
	const gwcore::address req(v4(0));
	TAKE_LOOP(w, n, ([&]() -> ippool_member * {
		          auto got = pool.handle.allocate(req);
		          return got ? got.value() : nullptr;
	          }()),
	          (m ? (void)pool.handle.give_back(m) : (void)0));
}

void dynamic_lease(work &w, size_t n)
{
	borrowed_pool pool(w.pool);
	const gwcore::address req(v4(0));
	size_t at = w.at;
	uint64_t found = 0;
	for (size_t k = 0; k < n; k++) {
		auto held = pool.handle.lease(req);
		found += held && held.value().give_back();
		at++;
	}
	w.at = at;
	w.found += found;
	w.done += n;
}

/* A static request within the range, and its release. */
void static_pool(work &w, size_t n)
{
	ippool *pool = w.pool;
	in46_addr req{};
	req.len = 4;
	TAKE_LOOP(w, n, (req.v4.s_addr = key, call_newip(pool, req, 1)),
	          (m ? (void)ippool_freeip(pool, m) : (void)0));
}

/* ---- the unordered_map pool, in the same rounds ---------------------------- */

struct map_work {
	ref_pool *ref = nullptr;
	const uint32_t *keys = nullptr; /* network order */
	size_t at = 0;
	uint64_t done = 0;
	uint64_t found = 0;
};

template <class F> void map_loop(map_work &w, size_t n, F f)
{
	size_t at = w.at;
	uint64_t found = 0;
	for (size_t k = 0; k < n; k++)
		found += f(ntohl(w.keys[at++ & pick_mask])) != nullptr;
	w.at = at;
	w.found += found;
	w.done += n;
}

/* ---- rounds: the pool and its references, interleaved ---------------------- */

/*
 * Operations per variant and round: some milliseconds at the small sizes,
 * where one takes a nanosecond or two, and enough at the large ones that a
 * round visits members all over the pool.
 */
size_t lookup_ops(int bits)
{
	return bits <= 16 ? size_t(1) << 22 : size_t(1) << 20;
}

size_t request_ops(int bits)
{
	return bits <= 16 ? size_t(1) << 21 : size_t(1) << 19;
}

/* Each variant's CPU time per round, by "<what>/2^<bits>", and its median per operation. */
std::map<std::string, std::vector<double>> &round_times()
{
	static std::map<std::string, std::vector<double>> all;
	return all;
}

std::map<std::string, double> &round_figures()
{
	static std::map<std::string, double> all;
	return all;
}

struct variant {
	std::string name;
	std::function<void()> run;
	size_t ops;
	/* After the rounds: whether the variant's results were as expected. */
	std::function<bool()> ok;
};

/*
 * The variants the filter selects, in one set of rounds, so that every
 * ratio between two of them is taken round by round.
 */
void measure(const std::vector<variant> &vs)
{
	std::vector<std::function<void()>> run;
	std::vector<const variant *> chosen;
	for (const variant &v : vs) {
		if (gwbench::selected(v.name)) {
			run.push_back(v.run);
			chosen.push_back(&v);
		}
	}
	if (run.empty())
		return;
	gwbench::timings t = gwbench::rounds(run);
	for (size_t i = 0; i < chosen.size(); i++) {
		const variant &v = *chosen[i];
		if (!v.ok()) {
			std::printf("ERROR: %s gave unexpected results; left out\n",
			            v.name.c_str());
			gwbench::note_failure(v.name);
			continue;
		}
		round_times()[v.name] = t[i];
		round_figures()[v.name] = gwbench::median(t[i]) / (double)v.ops * 1e9;
	}
	std::fflush(stdout);
}

/* A variant over w: n operations a round, expecting every one to find (or, for misses, none). */
variant on(const std::string &name, int bits, work &w, batch f, size_t n, bool expect_all = true)
{
	work *wp = &w;
	return variant{sized(name, bits), [wp, f, n] { f(*wp, n); }, n,
	               [wp, expect_all] { return wp->found == (expect_all ? wp->done : 0); }};
}

/* Whether the filter selects any of these variants at this size: else their pools are not built. */
bool wanted(std::initializer_list<const char *> names, int bits)
{
	for (const char *n : names)
		if (gwbench::selected(sized(n, bits)))
			return true;
	return false;
}

void measure_lookups(int bits)
{
	if (!wanted({"getip_hit/pool", "getip_hit/getip4", "getip_hit/inline", "getip_hit/floor",
	             "getip_hit/floor_call", "getip_hit/cxx", "getip_hit/cxx_record",
	             "getip_miss/pool", "getip_miss/getip4", "getip_miss/inline", "getip6/pool",
	             "getip6/getip6", "getip6/inline", "getip6/floor"},
	            bits))
		return;
	ippool *aged = shared_pool(bits, kind::v4_aged);
	ippool *six = shared_pool(bits, kind::v6);
	if (!aged || !six) {
		std::printf("ERROR: ippool_new failed at 2^%d\n", bits);
		return;
	}
	work hit, miss, hit6;
	hit.pool = miss.pool = aged;
	hit.floor = miss.floor = floor_of(aged);
	hit.keys = keys_of(bits, dyn_base).data();
	miss.keys = keys_of(bits, miss_base).data();
	hit6.pool = six;
	hit6.floor6 = floor6_of(six);
	hit6.keys6 = keys6_of(bits).data();
	std::vector<work> w(11);
	for (size_t i = 0; i < 6; i++)
		w[i] = hit;
	w[9] = hit;
	for (size_t i = 6; i < 9; i++)
		w[i] = miss;
	std::vector<variant> vs = {
	        on("getip_hit/pool", bits, w[0], getip_pool, lookup_ops(bits)),
	        on("getip_hit/getip4", bits, w[1], getip4_pool, lookup_ops(bits)),
	        on("getip_hit/inline", bits, w[2], getip_inline, lookup_ops(bits)),
	        on("getip_hit/floor", bits, w[3], getip_floor, lookup_ops(bits)),
	        on("getip_hit/floor_call", bits, w[4], getip_floor_call, lookup_ops(bits)),
	        on("getip_hit/cxx", bits, w[5], getip_cxx, lookup_ops(bits)),
	        on("getip_hit/cxx_record", bits, w[9], getip_cxx_record, lookup_ops(bits)),
	        on("getip_miss/pool", bits, w[6], getip_pool, lookup_ops(bits), false),
	        on("getip_miss/getip4", bits, w[7], getip4_pool, lookup_ops(bits), false),
	        on("getip_miss/inline", bits, w[8], getip_inline, lookup_ops(bits), false),
	};
	std::vector<work> w6(4, hit6);
	vs.push_back(on("getip6/pool", bits, w6[0], getip6_pool, lookup_ops(bits)));
	vs.push_back(on("getip6/getip6", bits, w6[1], getip6_entry, lookup_ops(bits)));
	vs.push_back(on("getip6/inline", bits, w6[2], getip6_inline, lookup_ops(bits)));
	vs.push_back(on("getip6/floor", bits, w6[3], getip6_floor, lookup_ops(bits)));
	measure(vs);
}

void measure_requests(int bits)
{
	if (!wanted({"named/pool", "named/inline", "named/floor", "named/floor_call",
	             "dynamic/pool", "dynamic/floor", "dynamic/floor_call", "dynamic/cxx",
	             "dynamic/lease", "static/pool"},
	            bits))
		return;
	ippool *aged = shared_pool(bits, kind::v4_aged);
	ippool *fresh = shared_pool(bits, kind::v4_fresh);
	if (!aged || !fresh) {
		std::printf("ERROR: ippool_new failed at 2^%d\n", bits);
		return;
	}
	work named;
	named.pool = aged;
	named.floor = floor_of(aged);
	named.keys = keys_of(bits, dyn_base).data();
	work dyn;
	dyn.pool = fresh;
	dyn.keys = named.keys;
	std::vector<work> w(4, named);
	std::vector<work> d(5, dyn);
	measure({
	        on("named/pool", bits, w[0], named_pool, request_ops(bits)),
	        on("named/inline", bits, w[1], named_inline, request_ops(bits)),
	        on("named/floor", bits, w[2], named_floor, request_ops(bits)),
	        on("named/floor_call", bits, w[3], named_floor_call, request_ops(bits)),
	});
	measure({
	        on("dynamic/pool", bits, d[0], dynamic_pool, request_ops(bits)),
	        on("dynamic/floor", bits, d[1], dynamic_floor, request_ops(bits)),
	        on("dynamic/floor_call", bits, d[2], dynamic_floor_call, request_ops(bits)),
	        on("dynamic/cxx", bits, d[3], dynamic_cxx, request_ops(bits)),
	        on("dynamic/lease", bits, d[4], dynamic_lease, request_ops(bits)),
	});
	ippool *stat = shared_pool(bits, kind::v4_static);
	if (!stat)
		return;
	work s;
	s.pool = stat;
	s.keys = keys_of(std::min(bits, max_static_bits), stat_base).data();
	measure({on("static/pool", bits, s, static_pool, request_ops(bits))});
}

/* The unordered_map pool beside the pool, in the same rounds. */
void measure_map(int bits)
{
	if (!wanted({"getip_hit/pool.m", "getip_hit/map", "getip_miss/pool.m", "getip_miss/map",
	             "named/pool.m", "named/map", "dynamic/pool.m", "dynamic/map", "static/pool.m",
	             "static/map"},
	            bits))
		return;
	ippool *aged = shared_pool(bits, kind::v4_aged);
	ippool *stat = shared_pool(bits, kind::v4_static);
	ippool *fresh = shared_pool(bits, kind::v4_fresh);
	if (!aged || !stat || !fresh)
		return;
	ref_pool r(bits, false);
	ref_pool rs(bits, true);
	std::vector<work> w(5);
	w[0].pool = w[1].pool = aged;
	w[0].keys = keys_of(bits, dyn_base).data();
	w[1].keys = keys_of(bits, miss_base).data();
	w[2].pool = aged;
	w[2].keys = w[0].keys;
	w[3].pool = fresh;
	w[3].keys = w[0].keys;
	w[4].pool = stat;
	w[4].keys = keys_of(std::min(bits, max_static_bits), stat_base).data();
	std::vector<map_work> m(5);
	for (int i = 0; i < 5; i++) {
		m[i].ref = i == 4 ? &rs : &r;
		m[i].keys = w[i].keys;
	}
	const size_t ops = request_ops(bits);
	auto mv = [&](const char *name, map_work &mw, auto f, bool all) {
		map_work *p = &mw;
		return variant{sized(name, bits), [p, f, ops] { map_loop(*p, ops, f(p)); }, ops,
		               [p, all] { return p->found == (all ? p->done : 0); }};
	};
	measure({
	        on("getip_hit/pool.m", bits, w[0], getip4_pool, request_ops(bits)),
	        mv(
	                "getip_hit/map", m[0],
	                [](map_work *p) { return [p](uint32_t a) { return p->ref->find(a); }; },
	                true),
	        on("getip_miss/pool.m", bits, w[1], getip4_pool, request_ops(bits), false),
	        mv(
	                "getip_miss/map", m[1],
	                [](map_work *p) { return [p](uint32_t a) { return p->ref->find(a); }; },
	                false),
	        on("named/pool.m", bits, w[2], named_pool, request_ops(bits)),
	        mv(
	                "named/map", m[2],
	                [](map_work *p) {
		                return [p](uint32_t a) {
			                ref_entry *e = p->ref->alloc_dynamic(a);
			                p->ref->free_dynamic(e);
			                return e;
		                };
	                },
	                true),
	        on("dynamic/pool.m", bits, w[3], dynamic_pool, request_ops(bits)),
	        mv(
	                "dynamic/map", m[3],
	                [](map_work *p) {
		                return [p](uint32_t) {
			                ref_entry *e = p->ref->alloc_dynamic(0);
			                p->ref->free_dynamic(e);
			                return e;
		                };
	                },
	                true),
	        on("static/pool.m", bits, w[4], static_pool, request_ops(bits)),
	        mv(
	                "static/map", m[4],
	                [](map_work *p) {
		                return [p](uint32_t a) {
			                ref_entry *e = p->ref->alloc_static(a);
			                if (e)
				                p->ref->free_static(e);
			                return e;
		                };
	                },
	                true),
	});
}

/* Constructions a round: enough to span some milliseconds at the small sizes. */
size_t builds_per_round(int bits)
{
	return bits >= 20 ? 1 : size_t(1) << (21 - bits);
}

/* Whether a and b hold the same members, lists and chains, as slot offsets. */
bool same_pool(const ippool *a, const ippool *b)
{
	auto slot = [](const ippool *p, const ippool_member *m) {
		return m ? m - p->members : (ptrdiff_t)-1;
	};
	if (a->listsize != b->listsize || a->bucketcount != b->bucketcount ||
	    slot(a, a->firstdyn) != slot(b, b->firstdyn) ||
	    slot(a, a->lastdyn) != slot(b, b->lastdyn))
		return false;
	for (uint32_t i = 0; i < a->listsize; i++) {
		const ippool_member &x = a->members[i];
		const ippool_member &y = b->members[i];
		if (x.addr.len != y.addr.len || std::memcmp(&x.addr.v6, &y.addr.v6, 16) != 0 ||
		    slot(a, x.prev) != slot(b, y.prev) || slot(a, x.next) != slot(b, y.next) ||
		    slot(a, x.hashnext) != slot(b, y.hashnext) || x.inuse != y.inuse)
			return false;
	}
	for (uint32_t i = 0; i < a->bucketcount; i++)
		if (slot(a, a->buckets[i]) != slot(b, b->buckets[i]))
			return false;
	return true;
}

void measure_construction(int bits)
{
	if (!wanted({"new/pool", "new/identical_thp", "new/identical"}, bits))
		return;
	const size_t n = builds_per_round(bits);
	static bool bad = false;
	in46_prefix dyn{};
	dyn.addr = v4(dyn_base);
	dyn.prefixlen = (uint8_t)(32 - bits);
	auto build_pool_n = [dyn, n] {
		for (size_t i = 0; i < n; i++) {
			ippool *pool = nullptr;
			bad |= ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0) != 0;
			benchmark::DoNotOptimize(pool);
			ippool_free(pool);
		}
	};
	auto identical_n = [bits, n](bool advise) {
		return [bits, n, advise] {
			for (size_t i = 0; i < n; i++) {
				ippool *pool = identical_build(dyn_base, bits, advise);
				bad |= pool == nullptr;
				benchmark::DoNotOptimize(pool);
				identical_free(pool);
			}
		};
	};
	{
		/* The reference must build the very pool that ippool_new() builds. */
		ippool *pool = nullptr;
		ippool *same = identical_build(dyn_base, bits, true);
		bad |= ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0) != 0 || !same ||
		       !same_pool(pool, same);
		ippool_free(pool);
		identical_free(same);
	}
	auto ok = [] { return !bad; };
	measure({
	        variant{sized("new/pool", bits), build_pool_n, n, ok},
	        variant{sized("new/identical_thp", bits), identical_n(true), n, ok},
	        variant{sized("new/identical", bits), identical_n(false), n, ok},
	});
}

/* An IPv4 /16 with count distinct blacklisted addresses inside it, in random order. */
std::vector<in46_prefix> blacklist_of(int count)
{
	std::vector<in46_prefix> bl;
	std::vector<bool> taken(65536);
	const auto &keys = picks(16);
	for (size_t i = 0; bl.size() < (size_t)count; i++) {
		uint32_t off = keys[i & pick_mask];
		if (taken[off])
			continue;
		taken[off] = true;
		in46_prefix e{};
		e.addr = v4(dyn_base + off);
		e.prefixlen = 32;
		bl.push_back(e);
	}
	return bl;
}

constexpr int blacklist_sizes[] = {0, 10, 100, 1000, 10000};

void measure_blacklists()
{
	static std::vector<std::vector<in46_prefix>> lists;
	static bool bad = false;
	std::vector<variant> vs;
	lists.clear();
	for (int count : blacklist_sizes)
		lists.push_back(blacklist_of(count));
	for (size_t i = 0; i < lists.size(); i++) {
		const int count = blacklist_sizes[i];
		vs.push_back(variant{"new_blacklist/" + std::to_string(count),
		                     [i, count] {
			                     in46_prefix dyn{};
			                     dyn.addr = v4(dyn_base);
			                     dyn.prefixlen = 16;
			                     for (int k = 0; k < 16; k++) {
				                     ippool *pool = nullptr;
				                     bad |= ippool_new(&pool, &dyn, nullptr, 0,
				                                       lists[i].data(),
				                                       lists[i].size()) != 0 ||
				                            pool->listsize !=
				                                    65536u - (uint32_t)count;
				                     ippool_free(pool);
			                     }
		                     },
		                     16, [] { return !bad; }});
	}
	measure(vs);
}

void measure_all()
{
	for (int bits : size_bits) {
		if (bits > max_bits())
			continue;
		measure_lookups(bits);
		measure_requests(bits);
		if (bits <= map_max_bits)
			measure_map(bits);
		/* The lookups' pools go before the largest constructions take their memory. */
		free_shared_pools();
		measure_construction(bits);
	}
	measure_blacklists();
}

/* The per-round ratios a / b at each size, for the sizes in only (all when empty). */
std::vector<gwbench::cell> cells(const std::string &a, const std::string &b,
                                 std::initializer_list<int> only = {})
{
	std::vector<gwbench::cell> out;
	for (int bits : size_bits) {
		gwbench::cell c{"2^" + std::to_string(bits), {}};
		bool wanted =
		        only.size() == 0 || std::find(only.begin(), only.end(), bits) != only.end();
		auto ta = round_times().find(sized(a, bits));
		auto tb = round_times().find(sized(b, bits));
		if (wanted && ta != round_times().end() && tb != round_times().end()) {
			gwbench::timings t = {ta->second, tb->second};
			c.ratios = gwbench::ratios(t, 0, 1);
		}
		out.push_back(c);
	}
	return out;
}

/* ---- figures and ratios ---------------------------------------------------- */

/*
 * The C++ layer's goal: its calls compile to the C calls plus a store and a
 * test or two, so they may take at most 5% longer, judged like every other
 * ratio by the median of the rounds.
 */
constexpr double cxx_goal = 1.05;

/*
 * Google Benchmark's console output as usual, with colour only where asked
 * for (or, by default, on a terminal), and every figure kept for the summary.
 */
class collecting_reporter : public benchmark::ConsoleReporter
{
      public:
	std::map<std::string, double> figures;

	explicit collecting_reporter(bool color)
	    : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular)
	{
	}

	/*
	 * Google Benchmark's own context lines, without its notice that the
	 * library "was built as DEBUG": that is Debian's libbenchmark, built
	 * without NDEBUG, and concerns only its own bookkeeping between
	 * timings. This program and the libraries it measures are Release.
	 */
	bool ReportContext(const Context &context) override
	{
		name_field_width_ = context.name_field_width;
		printed_header_ = false;
		prev_counters_.clear();
		const benchmark::CPUInfo &cpu = context.cpu_info;
		std::fprintf(stderr, "Run on (%d X %.0f MHz CPU s)\nCPU Caches:\n", cpu.num_cpus,
		             cpu.cycles_per_second / 1e6);
		for (const auto &c : cpu.caches)
			std::fprintf(stderr, "  L%d %s %d KiB (x%d)\n", c.level, c.type.c_str(),
			             c.size / 1024, cpu.num_cpus / std::max(1, c.num_sharing));
		if (!cpu.load_avg.empty()) {
			std::fprintf(stderr, "Load Average:");
			for (double l : cpu.load_avg)
				std::fprintf(stderr, " %.2f", l);
			std::fprintf(stderr, "\n");
		}
		std::fprintf(stderr, "gwbench and the pool: Release build; libbenchmark: the "
		                     "system's package\n");
		return true;
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.error_occurred)
				continue;
			bool is_median = run.run_type == Run::RT_Aggregate;
			if (is_median && run.aggregate_name != "median")
				continue;
			if (!is_median && figures.count(run.run_name.str()))
				continue;
			figures[run.run_name.str()] =
			        run.GetAdjustedCPUTime() /
			        benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
		}
	}
};

void print_figure(const std::string &name, double ns)
{
	if (ns >= 1e6)
		std::printf("  %-34s %12.3f ms\n", name.c_str(), ns / 1e6);
	else
		std::printf("  %-34s %12.2f ns\n", name.c_str(), ns);
}

void print_figures(const collecting_reporter &rep)
{
	std::printf("\nFigures per operation (CPU time; the rounds' median for the pool and its "
	            "references)\n");
	for (const auto &[name, ns] : rep.figures)
		print_figure(name, ns);
	for (const auto &[name, ns] : round_figures())
		print_figure(name, ns);
}

/* A goal over some sizes and a reference row over all, for one pair. */
void goal_and_reference(const std::string &label, const std::string &a, const std::string &b,
                        double goal, std::initializer_list<int> goal_sizes)
{
	gwbench::goal_row(label, cells(a, b, goal_sizes), goal);
}

void print_ratios()
{
	std::printf("\nRatios, round by round (%d rounds; the pool P against minimal inline code C "
	            "walking the same buckets, chains and hash, and against the floor F, a "
	            "direct index into the member array)\n",
	            gwbench::round_count());
	gwbench::columns({"2^8", "2^16", "2^20", "2^24"});
	gwbench::section("Goals of the pool's code:");
	goal_and_reference("ippool_getip hit, P/F (memory-bound sizes)", "getip_hit/pool",
	                   "getip_hit/floor", 1.3, {20, 24});
	goal_and_reference("ippool_getip hit, P/C (sizes in cache)", "getip_hit/pool",
	                   "getip_hit/inline", 1.0, {8, 16});
	goal_and_reference("ippool_getip miss, P/C", "getip_miss/pool", "getip_miss/inline", 1.0,
	                   {});
	goal_and_reference("named request + release, P/F (memory-bound)", "named/pool",
	                   "named/floor", 1.3, {20, 24});
	goal_and_reference("named request + release, P/C (in cache)", "named/pool", "named/inline",
	                   1.0, {8, 16});
	goal_and_reference("unnamed allocate + release, P/F behind calls", "dynamic/pool",
	                   "dynamic/floor_call", 1.5, {});
	goal_and_reference("ippool_new / identical, same huge-page advice", "new/pool",
	                   "new/identical_thp", 1.2, {});
	goal_and_reference("full IPv6 ippool_getip / IPv4 ippool_getip", "getip6/pool",
	                   "getip_hit/pool", 1.3, {});
	gwbench::section(
	        "Goals of the C++ layer, against the C calls it wraps on the same pools and keys:");
	goal_and_reference("gwcore::pool find hit (in_addr) / ippool_getip4", "getip_hit/cxx",
	                   "getip_hit/getip4", cxx_goal, {});
	goal_and_reference("gwcore::pool find hit (record) / ippool_getip", "getip_hit/cxx_record",
	                   "getip_hit/pool", cxx_goal, {});
	goal_and_reference("gwcore::pool allocate + release / C calls", "dynamic/cxx",
	                   "dynamic/pool", cxx_goal, {});
	goal_and_reference("gwcore::lease allocate + give back / C calls", "dynamic/lease",
	                   "dynamic/pool", cxx_goal, {});
	gwbench::section("Reference figures (no goal):");
	gwbench::goal_row("ippool_getip hit, P/C", cells("getip_hit/pool", "getip_hit/inline"), 0);
	gwbench::goal_row("ippool_getip hit, P/F", cells("getip_hit/pool", "getip_hit/floor"), 0);
	gwbench::goal_row("ippool_getip4 hit, P/C", cells("getip_hit/getip4", "getip_hit/inline"),
	                  0);
	gwbench::goal_row("ippool_getip4 hit, P/F", cells("getip_hit/getip4", "getip_hit/floor"),
	                  0);
	gwbench::goal_row("ippool_getip4 hit, P/F behind a call",
	                  cells("getip_hit/getip4", "getip_hit/floor_call"), 0);
	gwbench::goal_row("ippool_getip4 miss, P/C",
	                  cells("getip_miss/getip4", "getip_miss/inline"), 0);
	gwbench::goal_row("lookup hit, C/F", cells("getip_hit/inline", "getip_hit/floor"), 0);
	gwbench::goal_row("named request + release, P/C", cells("named/pool", "named/inline"), 0);
	gwbench::goal_row("named request + release, P/F", cells("named/pool", "named/floor"), 0);
	gwbench::goal_row("named request + release, P/F behind calls",
	                  cells("named/pool", "named/floor_call"), 0);
	gwbench::goal_row("unnamed allocate + release, P/F inline",
	                  cells("dynamic/pool", "dynamic/floor"), 0);
	gwbench::goal_row("full IPv6 ippool_getip6 / IPv4 ippool_getip4",
	                  cells("getip6/getip6", "getip_hit/getip4"), 0);
	gwbench::goal_row("full IPv6 ippool_getip, P/C", cells("getip6/pool", "getip6/inline"), 0);
	gwbench::goal_row("full IPv6 ippool_getip, P/F", cells("getip6/pool", "getip6/floor"), 0);
	gwbench::goal_row("ippool_new / identical without the advice",
	                  cells("new/pool", "new/identical"), 0);
	gwbench::goal_row("identical, huge pages advised / without",
	                  cells("new/identical_thp", "new/identical"), 0);
	gwbench::goal_row("ippool_getip4 hit / unordered_map find",
	                  cells("getip_hit/pool.m", "getip_hit/map"), 0);
	gwbench::goal_row("ippool_getip4 miss / unordered_map find",
	                  cells("getip_miss/pool.m", "getip_miss/map"), 0);
	gwbench::goal_row("named pool / unordered_map pool", cells("named/pool.m", "named/map"), 0);
	gwbench::goal_row("static pool / unordered_map pool", cells("static/pool.m", "static/map"),
	                  0);
	gwbench::goal_row("unnamed pool / unordered_map pool",
	                  cells("dynamic/pool.m", "dynamic/map"), 0);

	std::printf("\nippool_new of an IPv4 /16 with n blacklisted addresses inside, / without\n");
	gwbench::columns({"n = 10", "n = 100", "n = 1000", "n = 10000"});
	std::vector<gwbench::cell> bl;
	std::vector<gwbench::cell> bl_goal;
	auto none = round_times().find("new_blacklist/0");
	for (int n : blacklist_sizes) {
		if (n == 0)
			continue;
		gwbench::cell c{"n = " + std::to_string(n), {}};
		auto f = round_times().find("new_blacklist/" + std::to_string(n));
		if (none != round_times().end() && f != round_times().end())
			c.ratios = gwbench::ratios({f->second, none->second}, 0, 1);
		bl.push_back(c);
		bl_goal.push_back(n == 10000 ? c : gwbench::cell{c.column, {}});
	}
	gwbench::goal_row("ippool_new with n entries / without", bl, 0);
	gwbench::goal_row("ippool_new with n entries / without (n = 10000)", bl_goal, 1.5);
	auto big = round_figures().find(sized("new/pool", 24));
	if (big != round_figures().end())
		std::printf("\nippool_new of an IPv4 /8 (2^24 members): %.3f s\n",
		            big->second / 1e9);
}

/* Pool failures are logged; none is expected here, and none may reach the terminal. */
void silence_pool_logging()
{
	gw_startup(1);
	FILE *devnull = std::fopen("/dev/null", "w");
	if (vela_stderr_target && devnull)
		log_target_set_stream(vela_stderr_target, devnull);
	else if (vela_stderr_target)
		log_set_category_filter(vela_stderr_target, DIP, 0, 7);
}

} // namespace

int main(int argc, char **argv)
{
	silence_pool_logging();
	register_all();
	bool color = gwbench::want_color(argc, argv);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	collecting_reporter rep(color);
	benchmark::RunSpecifiedBenchmarks(&rep);
	std::fflush(stdout);
	measure_all();
	free_shared_pools();
	print_figures(rep);
	print_ratios();
	gwbench::run_added_rows();
	gwbench::print_verdict();
	benchmark::Shutdown();
	return 0;
}
