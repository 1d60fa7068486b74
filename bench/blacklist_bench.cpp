// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * ippool_new of an IPv6 /48 (65,536 /64s) with a long blacklist: the count
 * of distinct blacklisted /64s, which construction makes before it
 * allocates anything, sorts a copy of the entries' /64s, so its cost grows
 * as n log n. Rows new_blacklist6/<n> for n = 0 (the reference: the same
 * pool without a blacklist), 10^3, 10^4 and 10^5 entries; the ratios between
 * them show the growth. Half the entries lie inside the /48 (random /64s,
 * with repeats, and random interface bits), half in the /48 after it.
 * Self-contained: registered here, run and reported by gwbench's main.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <gwcore/ippool.h>

namespace
{

/* The /48 2001:db8:100::/48 and the entries, the same in every run. */
std::vector<in46_prefix> entries(int count)
{
	std::vector<in46_prefix> out;
	uint64_t x = 0x9e3779b97f4a7c15ull;
	auto next = [&x] {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	for (int i = 0; i < count; i++) {
		in46_prefix e{};
		uint64_t r = next();
		e.addr.len = 16;
		e.prefixlen = 128;
		e.addr.v6.s6_addr[0] = 0x20;
		e.addr.v6.s6_addr[1] = 0x01;
		e.addr.v6.s6_addr[2] = 0x0d;
		e.addr.v6.s6_addr[3] = 0xb8;
		e.addr.v6.s6_addr[4] = 0x01;
		/* Every other entry in the /48 after the pool's. */
		e.addr.v6.s6_addr[5] = (uint8_t)(i & 1);
		e.addr.v6.s6_addr[6] = (uint8_t)(r >> 8);
		e.addr.v6.s6_addr[7] = (uint8_t)r;
		uint64_t low = next();
		std::memcpy(&e.addr.v6.s6_addr[8], &low, 8);
		out.push_back(e);
	}
	return out;
}

void bm_new_blacklist6(benchmark::State &state, int count)
{
	in46_prefix dyn{};
	dyn.addr.len = 16;
	dyn.addr.v6.s6_addr[0] = 0x20;
	dyn.addr.v6.s6_addr[1] = 0x01;
	dyn.addr.v6.s6_addr[2] = 0x0d;
	dyn.addr.v6.s6_addr[3] = 0xb8;
	dyn.addr.v6.s6_addr[4] = 0x01;
	dyn.prefixlen = 48;
	const std::vector<in46_prefix> bl = entries(count);
	for (auto _ : state) {
		ippool *pool = nullptr;
		if (ippool_new(&pool, &dyn, nullptr, 0, bl.empty() ? nullptr : bl.data(),
		               bl.size()) != 0 ||
		    (count == 0 && pool->listsize != 65536u)) {
			state.SkipWithError("ippool_new failed");
			break;
		}
		benchmark::DoNotOptimize(pool->members);
		ippool_free(pool);
	}
	state.counters["entries"] = count;
}

const bool registered = [] {
	for (int n : {0, 1000, 10000, 100000})
		benchmark::RegisterBenchmark(("new_blacklist6/" + std::to_string(n)).c_str(),
		                             bm_new_blacklist6, n)
		        ->Unit(benchmark::kMillisecond);
	return true;
}();

} // namespace
