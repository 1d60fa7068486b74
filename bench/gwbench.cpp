/*
 * Benchmarks of the pool, its hash and the address text, with two reference
 * points measured in the same run:
 *
 *  - the floor: the pool's own free-list work and nothing else, a pop at the
 *    head and an append at the tail of a doubly linked list of records of the
 *    pool member's size, behind two calls the compiler cannot inline (the
 *    pool is a library: its callers pay for a call too);
 *  - what a user might write instead: a pool on std::unordered_map (address
 *    to entry) and std::deque (the FIFO of free entries), with the same
 *    rules: FIFO reuse, named dynamic requests, static addresses filed while
 *    in use.
 *
 * The program runs every benchmark through Google Benchmark's console
 * reporter, keeps each figure (CPU time per operation; the median when
 * repetitions are asked for) and ends with a table of the ratios against
 * their goals. Pools are built once per benchmark, outside the timing.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>

#include <velacore/logging.h>

#include <gwcore/debug.h>
#include <gwcore/startup.h>
#include <gwcore/in46_addr.h>
#include <gwcore/ippool.h>
#include <gwcore/lookup.h>

namespace
{

/* Pool sizes, as powers of two of the member count. */
constexpr int size_bits[] = {8, 16, 20};

/* Dynamic prefixes start at 10.0.0.0 (a /12 at most), static ranges at 172.16.0.0. */
constexpr uint32_t dyn_base = 0x0a000000;
constexpr uint32_t stat_base = 0xac100000;
/* 11.0.0.0 on: outside every pool built here, for lookups that miss. */
constexpr uint32_t miss_base = 0x0b000000;

/* A static range of 2^16 addresses or more gets 2^16 slots. */
constexpr int max_static_bits = 16;

/* Enough picks that a 2^20 pool's members and buckets are visited all over. */
constexpr size_t pick_count = size_t(1) << 20;
constexpr size_t pick_mask = pick_count - 1;

in46_addr v4(uint32_t host)
{
	in46_addr a{};
	a.len = 4;
	a.v4.s_addr = htonl(host);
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

/* An IPv4 pool: 2^bits dynamic members, and with_static a static range beside them. */
struct pool_under_test {
	ippool *pool = nullptr;
	int stat_bits = 0;

	pool_under_test(int bits, bool with_static)
	{
		in46_prefix dyn{};
		in46_prefix stat{};
		dyn.addr = v4(dyn_base);
		dyn.prefixlen = (uint8_t)(32 - bits);
		stat_bits = std::min(bits, max_static_bits);
		stat.addr = v4(stat_base);
		stat.prefixlen = (uint8_t)(32 - stat_bits);
		if (ippool_new(&pool, &dyn, with_static ? &stat : nullptr, 0, nullptr, 0) != 0)
			pool = nullptr;
	}
	~pool_under_test()
	{
		ippool_free(pool);
	}
	pool_under_test(const pool_under_test &) = delete;
	pool_under_test &operator=(const pool_under_test &) = delete;
};

/* ---- the floor ---------------------------------------------------------- */

/* The pool member's layout; only the list links and inuse are touched. */
struct floor_rec {
	in46_addr addr;
	void *owner;
	int inuse;
	floor_rec *hashnext;
	floor_rec *prev;
	floor_rec *next;
	void *userdata;
};
static_assert(sizeof(floor_rec) == sizeof(ippool_member), "floor records match pool members");

struct floor_list {
	std::vector<floor_rec> recs;
	floor_rec *first = nullptr;
	floor_rec *last = nullptr;
};

__attribute__((noinline)) floor_rec *floor_pop(floor_list *l)
{
	floor_rec *m = l->first;
	if (!m)
		return nullptr;
	l->first = m->next;
	if (l->first)
		l->first->prev = nullptr;
	else
		l->last = nullptr;
	m->next = nullptr;
	m->inuse = 1;
	return m;
}

__attribute__((noinline)) void floor_push(floor_list *l, floor_rec *m)
{
	m->prev = l->last;
	if (l->last)
		l->last->next = m;
	else
		l->first = m;
	l->last = m;
	m->inuse = 0;
}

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

/* kind 0: IPv4 /24, 1: IPv4 /16, 2: IPv6 2^20 /64s. */
void bm_ippool_new(benchmark::State &state, int kind)
{
	in46_prefix dyn{};
	if (kind == 2) {
		dyn.addr.len = 16;
		inet_pton(AF_INET6, "2001:db8::", &dyn.addr.v6);
		dyn.prefixlen = 64 - 20;
	} else {
		dyn.addr = v4(dyn_base);
		dyn.prefixlen = kind == 0 ? 24 : 16;
	}
	uint32_t members = 0;
	for (auto _ : state) {
		ippool *pool = nullptr;
		if (ippool_new(&pool, &dyn, nullptr, 0, nullptr, 0) != 0) {
			state.SkipWithError("ippool_new failed");
			break;
		}
		members = pool->listsize;
		benchmark::DoNotOptimize(pool->members);
		ippool_free(pool);
	}
	state.counters["members"] = members;
}

void bm_dynamic(benchmark::State &state, int bits)
{
	pool_under_test p(bits, false);
	const in46_addr req = v4(0);
	ippool_member *m = nullptr;
	int bad = 0;
	if (!p.pool) {
		state.SkipWithError("ippool_new failed");
		return;
	}
	for (auto _ : state) {
		bad |= ippool_newip(p.pool, &m, &req, 0);
		bad |= ippool_freeip(p.pool, m);
	}
	if (bad)
		state.SkipWithError("dynamic allocation failed");
}

void bm_floor(benchmark::State &state, int bits)
{
	floor_list l;
	l.recs.resize(size_t(1) << bits);
	for (auto &r : l.recs)
		floor_push(&l, &r);
	for (auto _ : state) {
		floor_rec *m = floor_pop(&l);
		benchmark::DoNotOptimize(m);
		floor_push(&l, m);
	}
}

void bm_ref_dynamic(benchmark::State &state, int bits)
{
	ref_pool r(bits, false);
	for (auto _ : state) {
		ref_entry *e = r.alloc_dynamic(0);
		benchmark::DoNotOptimize(e);
		r.free_dynamic(e);
	}
}

/* A dynamic request naming a free address: that member, from the middle of the list. */
void bm_named(benchmark::State &state, int bits)
{
	pool_under_test p(bits, false);
	const auto &keys = picks(bits);
	ippool_member *m = nullptr;
	size_t i = 0;
	int bad = 0;
	in46_addr first = v4(dyn_base + keys[0]);
	if (!p.pool || ippool_newip(p.pool, &m, &first, 0) != 0 || !in46a_equal(&m->addr, &first) ||
	    ippool_freeip(p.pool, m) != 0) {
		state.SkipWithError("a named request does not get its address");
		return;
	}
	for (auto _ : state) {
		in46_addr req = v4(dyn_base + keys[i++ & pick_mask]);
		bad |= ippool_newip(p.pool, &m, &req, 0);
		bad |= ippool_freeip(p.pool, m);
	}
	if (bad)
		state.SkipWithError("named request failed");
}

void bm_ref_named(benchmark::State &state, int bits)
{
	ref_pool r(bits, false);
	const auto &keys = picks(bits);
	size_t i = 0;
	for (auto _ : state) {
		ref_entry *e = r.alloc_dynamic(dyn_base + keys[i++ & pick_mask]);
		benchmark::DoNotOptimize(e);
		r.free_dynamic(e);
	}
}

/* A static allocation with its release, beside a dynamic part of 2^bits members. */
void bm_static(benchmark::State &state, int bits)
{
	pool_under_test p(bits, true);
	const auto &keys = picks(p.stat_bits);
	ippool_member *m = nullptr;
	size_t i = 0;
	int bad = 0;
	in46_addr first = v4(stat_base + keys[0]);
	if (!p.pool || ippool_newip(p.pool, &m, &first, 1) != 0 || m->inuse != 2 ||
	    ippool_freeip(p.pool, m) != 0) {
		state.SkipWithError("a static request does not get a static member");
		return;
	}
	for (auto _ : state) {
		in46_addr req = v4(stat_base + keys[i++ & pick_mask]);
		bad |= ippool_newip(p.pool, &m, &req, 1);
		bad |= ippool_freeip(p.pool, m);
	}
	if (bad)
		state.SkipWithError("static allocation failed");
}

void bm_ref_static(benchmark::State &state, int bits)
{
	ref_pool r(bits, true);
	const auto &keys = picks(std::min(bits, max_static_bits));
	size_t i = 0;
	for (auto _ : state) {
		ref_entry *e = r.alloc_static(stat_base + keys[i++ & pick_mask]);
		benchmark::DoNotOptimize(e);
		r.free_static(e);
	}
}

void bm_getip(benchmark::State &state, int bits, bool hit)
{
	pool_under_test p(bits, false);
	const auto &keys = picks(bits);
	const uint32_t base = hit ? dyn_base : miss_base;
	ippool_member *m = nullptr;
	size_t i = 0;
	int expect = hit ? 0 : -1;
	int bad = 0;
	if (!p.pool) {
		state.SkipWithError("ippool_new failed");
		return;
	}
	for (auto _ : state) {
		in46_addr req = v4(base + keys[i++ & pick_mask]);
		bad |= ippool_getip(p.pool, &m, &req) != expect;
		benchmark::DoNotOptimize(m);
	}
	if (bad)
		state.SkipWithError("ippool_getip gave an unexpected result");
}

void bm_ref_find(benchmark::State &state, int bits, bool hit)
{
	ref_pool r(bits, false);
	const auto &keys = picks(bits);
	const uint32_t base = hit ? dyn_base : miss_base;
	size_t i = 0;
	int bad = 0;
	for (auto _ : state) {
		const ref_entry *e = r.find(base + keys[i++ & pick_mask]);
		bad |= (e != nullptr) != hit;
		benchmark::DoNotOptimize(e);
	}
	if (bad)
		state.SkipWithError("find gave an unexpected result");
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

void register_all()
{
	for (int len : {4, 8, 16})
		benchmark::RegisterBenchmark(("lookup/" + std::to_string(len)).c_str(), bm_lookup,
		                             len);
	const char *new_names[] = {"ipv4_/24", "ipv4_/16", "ipv6_2^20_/64s"};
	for (int kind = 0; kind < 3; kind++)
		benchmark::RegisterBenchmark(
		        (std::string("ippool_new+free/") + new_names[kind]).c_str(), bm_ippool_new,
		        kind)
		        ->Unit(benchmark::kMicrosecond);
	for (int bits : size_bits) {
		benchmark::RegisterBenchmark(sized("dynamic/pool", bits).c_str(), bm_dynamic, bits);
		benchmark::RegisterBenchmark(sized("dynamic/floor", bits).c_str(), bm_floor, bits);
		benchmark::RegisterBenchmark(sized("dynamic/map", bits).c_str(), bm_ref_dynamic,
		                             bits);
		benchmark::RegisterBenchmark(sized("named/pool", bits).c_str(), bm_named, bits);
		benchmark::RegisterBenchmark(sized("named/map", bits).c_str(), bm_ref_named, bits);
		benchmark::RegisterBenchmark(sized("static/pool", bits).c_str(), bm_static, bits);
		benchmark::RegisterBenchmark(sized("static/map", bits).c_str(), bm_ref_static,
		                             bits);
		benchmark::RegisterBenchmark(sized("getip_hit/pool", bits).c_str(), bm_getip, bits,
		                             true);
		benchmark::RegisterBenchmark(sized("getip_hit/map", bits).c_str(), bm_ref_find,
		                             bits, true);
		benchmark::RegisterBenchmark(sized("getip_miss/pool", bits).c_str(), bm_getip, bits,
		                             false);
		benchmark::RegisterBenchmark(sized("getip_miss/map", bits).c_str(), bm_ref_find,
		                             bits, false);
	}
	benchmark::RegisterBenchmark("in46a_ntop/ipv4", bm_ntop, false);
	benchmark::RegisterBenchmark("in46a_ntop/ipv6", bm_ntop, true);
}

/* ---- figures and ratios ---------------------------------------------------- */

struct figure {
	double ns = 0;      /* CPU time per iteration */
	double members = 0; /* ippool_new: members per pool */
	bool median = false;
};

/* The console output as usual, and every figure kept for the summary. */
class collecting_reporter : public benchmark::ConsoleReporter
{
      public:
	std::map<std::string, figure> figures;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.error_occurred)
				continue;
			bool is_median = run.run_type == Run::RT_Aggregate;
			if (is_median && run.aggregate_name != "median")
				continue;
			figure &f = figures[run.run_name.str()];
			if (f.median && !is_median)
				continue;
			f.ns = run.GetAdjustedCPUTime() /
			       benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
			auto c = run.counters.find("members");
			if (c != run.counters.end())
				f.members = c->second.value;
			f.median = is_median;
		}
	}

	const figure *get(const std::string &name) const
	{
		auto it = figures.find(name);
		return it == figures.end() ? nullptr : &it->second;
	}
};

void print_figure(const collecting_reporter &rep, const std::string &name, const char *what)
{
	const figure *f = rep.get(name);
	if (f)
		std::printf("  %-34s %10.2f ns  %s\n", name.c_str(), f->ns, what);
}

enum class goal { none, at_most_1, at_most_2 };

/* One row of ratios a/b over the pool sizes; returns false when a goal is missed. */
bool print_ratios(const collecting_reporter &rep, const char *label, const std::string &a,
                  const std::string &b, goal g)
{
	bool met = true;
	bool any = false;
	std::printf("  %-40s", label);
	for (int bits : size_bits) {
		const figure *fa = rep.get(sized(a, bits));
		const figure *fb = rep.get(sized(b, bits));
		if (!fa || !fb || fb->ns <= 0) {
			std::printf(" %8s", "-");
			continue;
		}
		double r = fa->ns / fb->ns;
		any = true;
		std::printf(" %8.2f", r);
		if ((g == goal::at_most_1 && r > 1.0) || (g == goal::at_most_2 && r > 2.0))
			met = false;
	}
	if (!any) {
		std::printf("   (not run)\n");
		return true;
	}
	switch (g) {
	case goal::none:
		std::printf("   (no goal)\n");
		break;
	case goal::at_most_1:
		std::printf("   <= 1: %s\n", met ? "met" : "MISSED");
		break;
	case goal::at_most_2:
		std::printf("   <= 2: %s\n", met ? "met" : "MISSED");
		break;
	}
	return met;
}

/* The growth of one figure from the smallest to the largest pool; false when a goal is missed. */
bool print_growth(const collecting_reporter &rep, const char *label, const std::string &name,
                  bool with_goal)
{
	const figure *small = rep.get(sized(name, size_bits[0]));
	const figure *big = rep.get(sized(name, size_bits[2]));
	std::printf("  %-40s", label);
	if (!small || !big || small->ns <= 0) {
		std::printf(" %8s   (not run)\n", "-");
		return true;
	}
	double r = big->ns / small->ns;
	if (!with_goal) {
		std::printf(" %8.2f   (no goal)\n", r);
		return true;
	}
	std::printf(" %8.2f   <= 2: %s\n", r, r <= 2.0 ? "met" : "MISSED");
	return r <= 2.0;
}

void print_summary(const collecting_reporter &rep)
{
	std::printf("\nFigures per operation (CPU time%s)\n",
	            rep.figures.empty() || !rep.figures.begin()->second.median
	                    ? ""
	                    : ", median of the repetitions");
	for (int len : {4, 8, 16})
		print_figure(rep, "lookup/" + std::to_string(len), "per hash");
	for (const char *n : {"ipv4_/24", "ipv4_/16", "ipv6_2^20_/64s"}) {
		std::string name = std::string("ippool_new+free/") + n;
		const figure *f = rep.get(name);
		if (f && f->members > 0)
			std::printf(
			        "  %-34s %10.2f ns  per member (%.0f members, %.3f ms per pool)\n",
			        name.c_str(), f->ns / f->members, f->members, f->ns / 1e6);
		else
			std::printf("  %-34s %12s\n", name.c_str(), "(not run)");
	}
	const struct {
		const char *name;
		const char *what;
	} rows[] = {
	        {"dynamic/pool", "ippool_newip (unnamed) + ippool_freeip"},
	        {"dynamic/floor", "bare free-list pop + push"},
	        {"dynamic/map", "unordered_map+deque pool: unnamed alloc + release"},
	        {"named/pool", "ippool_newip naming a free address + ippool_freeip"},
	        {"named/map", "unordered_map+deque pool: named alloc + release"},
	        {"static/pool", "ippool_newip static + ippool_freeip"},
	        {"static/map", "unordered_map+deque pool: static alloc + release"},
	        {"getip_hit/pool", "ippool_getip, address in the pool"},
	        {"getip_hit/map", "unordered_map find, hit"},
	        {"getip_miss/pool", "ippool_getip, address outside the pool"},
	        {"getip_miss/map", "unordered_map find, miss"},
	};
	for (const auto &row : rows)
		for (int bits : size_bits)
			print_figure(rep, sized(row.name, bits), row.what);
	print_figure(rep, "in46a_ntop/ipv4", "192.168.23.1");
	print_figure(rep, "in46a_ntop/ipv6", "2001:db8:85a3::8a2e:370:7334");

	std::printf("\nRatios, this run %29s %8s %8s %8s\n", "", "2^8", "2^16", "2^20");
	bool all = true;
	all &= print_ratios(rep, "dynamic pool / floor", "dynamic/pool", "dynamic/floor",
	                    goal::at_most_2);
	all &= print_ratios(rep, "named pool / unordered_map pool", "named/pool", "named/map",
	                    goal::at_most_1);
	all &= print_ratios(rep, "getip hit / unordered_map find", "getip_hit/pool",
	                    "getip_hit/map", goal::at_most_1);
	all &= print_ratios(rep, "getip miss / unordered_map find", "getip_miss/pool",
	                    "getip_miss/map", goal::at_most_1);
	print_ratios(rep, "static pool / unordered_map pool", "static/pool", "static/map",
	             goal::none);
	print_ratios(rep, "dynamic pool / unordered_map pool", "dynamic/pool", "dynamic/map",
	             goal::none);
	std::printf("\nGrowth from 2^8 to 2^20 members (time at 2^20 / time at 2^8)\n");
	all &= print_growth(rep, "dynamic pool", "dynamic/pool", true);
	print_growth(rep, "floor", "dynamic/floor", false);
	print_growth(rep, "named pool", "named/pool", false);
	print_growth(rep, "named unordered_map pool", "named/map", false);
	std::printf("\nGoals of the pool's operations: %s\n", all ? "all met" : "some MISSED");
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
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	collecting_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	print_summary(rep);
	benchmark::Shutdown();
	return 0;
}
