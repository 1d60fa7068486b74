// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// What the pool's statistics cost, and what gwpool shell serves:
//
//  - the counters' cost on the hot path: ippool_newip() + ippool_freeip()
//    pairs (unnamed, named, static) on two builds of the very same pool
//    sources in this process, one with the statistics hooks and one built
//    with GW_POOL_NO_STATS (the code without them), each a shared module
//    loaded on its own and called through the same kind of pointer, on
//    pools of 2^8, 2^16 and 2^20 members with the same keys;
//  - gwpool shell's throughput: alloc/release commands through a pipe,
//    against the ippool_newip() + ippool_freeip() calls those commands make
//    (the same pool, in this process).
//
// Ratios end the run: counted / uncounted against the goal of 1.03, judged
// by the fastest repetition of each (the medians of such nearly equal loops
// move by more than the goal on a shared machine; they are printed too), and
// the shell's commands per second beside the C calls' as a reference.
#include <benchmark/benchmark.h>

#include "bench_goals.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gwcore/ippool.h>

namespace
{

/* The pool calls of one loaded build. */
struct pool_api {
	const char *name;
	int (*aton)(struct in46_addr *, size_t *, const char *, int);
	int (*make)(struct ippool **, const struct in46_prefix *, const struct in46_prefix *, int,
	            const struct in46_prefix *, size_t);
	int (*newip)(struct ippool *, struct ippool_member **, const struct in46_addr *, int);
	int (*freeip)(struct ippool *, struct ippool_member *);
	int (*destroy)(struct ippool *);
};

template <class F> void bind(void *lib, const char *sym, F *out)
{
	void *p = dlsym(lib, sym);
	if (!p) {
		std::fprintf(stderr, "stats_bench: %s: %s\n", sym, dlerror());
		std::exit(1);
	}
	*out = reinterpret_cast<F>(p);
}

pool_api load(const char *name, const char *path)
{
	/* Local, and each module's own calls bound inside it (-Bsymbolic). */
	void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!lib) {
		std::fprintf(stderr, "stats_bench: %s\n", dlerror());
		std::exit(1);
	}
	pool_api a{name, nullptr, nullptr, nullptr, nullptr, nullptr};
	bind(lib, "ippool_aton", &a.aton);
	bind(lib, "ippool_new", &a.make);
	bind(lib, "ippool_newip", &a.newip);
	bind(lib, "ippool_freeip", &a.freeip);
	bind(lib, "ippool_free", &a.destroy);
	return a;
}

pool_api counted, uncounted;

constexpr int size_bits[] = {8, 16, 20};
constexpr size_t key_count = 4096;

struct in46_prefix prefix(const pool_api &api, const char *text)
{
	struct in46_prefix p = {};
	size_t len = 0;
	if (api.aton(&p.addr, &len, text, 0) != 0)
		std::exit(1);
	p.prefixlen = (uint8_t)len;
	return p;
}

/* A pool of 2^bits dynamic IPv4 members (10.0.0.0/(32-bits)) and a static /16. */
struct ippool *make_pool(const pool_api &api, int bits)
{
	std::string dyn = "10.0.0.0/" + std::to_string(32 - bits);
	struct in46_prefix d = prefix(api, dyn.c_str()), s = prefix(api, "172.16.0.0/16");
	struct ippool *p = nullptr;
	if (api.make(&p, &d, &s, 0, nullptr, 0) != 0)
		std::exit(1);
	return p;
}

/* The same pseudo-random addresses for both builds: inside the dynamic prefix, or the static range.
 */
std::vector<struct in46_addr> keys(int bits, bool stat)
{
	std::vector<struct in46_addr> k(key_count);
	uint64_t x = 0x9e3779b97f4a7c15u;
	for (auto &a : k) {
		x ^= x << 13, x ^= x >> 7, x ^= x << 17;
		a = {};
		a.len = 4;
		uint32_t base = stat ? 0xac100000u : 0x0a000000u;
		uint32_t span = stat ? 0x10000u : (uint32_t)1 << bits;
		a.v4.s_addr = htonl(base + (uint32_t)(x % span));
	}
	return k;
}

enum kind { UNNAMED, NAMED, STATIC };

void bm_pair(benchmark::State &state, const pool_api *api, int bits, kind k)
{
	struct ippool *p = make_pool(*api, bits);
	std::vector<struct in46_addr> ks = keys(bits, k == STATIC);
	struct in46_addr any = {};
	any.len = 4;
	size_t i = 0;
	for (auto _ : state) {
		struct ippool_member *m = nullptr;
		const struct in46_addr *req = k == UNNAMED ? &any : &ks[i++ & (key_count - 1)];
		if (api->newip(p, &m, req, k == STATIC) == 0)
			api->freeip(p, m);
		benchmark::DoNotOptimize(m);
	}
	api->destroy(p);
}

/* The script the shell runs: alloc and release of 1,000 owners in turn. */
std::string shell_script(size_t pairs)
{
	std::string s;
	for (size_t i = 0; i < pairs; i++) {
		std::string owner = "imsi" + std::to_string(262011234500000u + i % 1000) + "-5";
		s += "alloc " + owner + "\nrelease " + owner + "\n";
	}
	return s;
}

constexpr size_t shell_pairs = 100000;

/* One run of gwpool shell over the whole script through pipes; false when it failed. */
bool run_shell(const std::string &script)
{
	int in[2], out[2];
	if (pipe(in) != 0 || pipe(out) != 0)
		return false;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[0]), close(in[1]), close(out[0]), close(out[1]);
		execl(GWPOOL_PATH, "gwpool", "shell", "10.0.0.0/16", (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	std::thread writer([&] {
		size_t done = 0;
		while (done < script.size()) {
			ssize_t n = write(in[1], script.data() + done, script.size() - done);
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		close(in[1]);
	});
	char buf[1 << 16];
	size_t lines = 0;
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		lines += (size_t)std::count(buf, buf + n, '\n');
	writer.join();
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines == 2 * shell_pairs;
}

void bm_shell(benchmark::State &state)
{
	static const std::string script = shell_script(shell_pairs);
	for (auto _ : state) {
		if (!run_shell(script)) {
			state.SkipWithError("gwpool shell failed");
			return;
		}
	}
	state.SetItemsProcessed((int64_t)state.iterations() * 2 * shell_pairs);
}

/* The calls the script makes, in this process: an unnamed allocation and a release per pair. */
void bm_shell_calls(benchmark::State &state)
{
	struct ippool *p = make_pool(counted, 16);
	struct in46_addr any = {};
	any.len = 4;
	for (auto _ : state) {
		for (size_t i = 0; i < shell_pairs; i++) {
			struct ippool_member *m = nullptr;
			if (counted.newip(p, &m, &any, 0) == 0)
				counted.freeip(p, m);
			benchmark::DoNotOptimize(m);
		}
	}
	state.SetItemsProcessed((int64_t)state.iterations() * 2 * shell_pairs);
	counted.destroy(p);
}

const char *kind_name[] = {"unnamed", "named", "static"};

std::string pair_name(const pool_api &api, kind k, int bits)
{
	return std::string("stats/") + kind_name[k] + "/" + api.name + "/" + std::to_string(bits);
}

/* The fastest repetition, as an aggregate beside the median (kept with aggregates only). */
double fastest_of(const std::vector<double> &v)
{
	return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

void register_all()
{
	for (int bits : size_bits)
		for (kind k : {UNNAMED, NAMED, STATIC})
			for (const pool_api *api : {&counted, &uncounted})
				benchmark::RegisterBenchmark(pair_name(*api, k, bits).c_str(),
				                             bm_pair, api, bits, k)
				        ->ComputeStatistics("min", fastest_of);
	benchmark::RegisterBenchmark("shell/commands through a pipe", bm_shell)
	        ->UseRealTime()
	        ->Unit(benchmark::kMillisecond)
	        ->ComputeStatistics("min", fastest_of);
	benchmark::RegisterBenchmark("shell/the C calls they make", bm_shell_calls)
	        ->Unit(benchmark::kMillisecond)
	        ->ComputeStatistics("min", fastest_of);
}

/* Every run's time per iteration (real for the shell, CPU otherwise), by name. */
class collecting_reporter : public benchmark::ConsoleReporter
{
      public:
	explicit collecting_reporter(bool color)
	    : ConsoleReporter(color ? OO_Defaults : OutputOptions(OO_Tabular))
	{
	}

	std::map<std::string, double> fastest, median;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			if (r.error_occurred)
				continue;
			std::string name = r.run_name.str();
			double ns = (r.run_name.str().rfind("shell/", 0) == 0
			                     ? r.GetAdjustedRealTime()
			                     : r.GetAdjustedCPUTime()) /
			            benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
			if (r.run_type == Run::RT_Aggregate) {
				if (r.aggregate_name == "median")
					median[name] = ns;
				else if (r.aggregate_name == "min")
					fastest[name] = ns;
				continue;
			}
			/* Single runs (no repetitions): each is the fastest and the median. */
			auto it = fastest.find(name);
			if (it == fastest.end() || ns < it->second)
				fastest[name] = ns;
			if (median.find(name) == median.end())
				median[name] = ns;
		}
	}
};

void print_summary(collecting_reporter &rep)
{
	bool met = true;
	std::printf("\nThe statistics' cost: counted / uncounted build, ns per allocation + "
	            "release (fastest repetition; median in brackets)\n");
	for (kind k : {UNNAMED, NAMED, STATIC}) {
		std::printf("  %-8s", kind_name[k]);
		for (int bits : size_bits) {
			std::string a = pair_name(counted, k, bits),
			            b = pair_name(uncounted, k, bits);
			if (!rep.fastest.count(a) || !rep.fastest.count(b)) {
				std::printf("  2^%d: -", bits);
				continue;
			}
			double r = rep.fastest[a] / rep.fastest[b];
			met = met && r <= 1.03;
			std::printf("  2^%d: %.1f/%.1f = %.3f [%.3f]", bits, rep.fastest[a],
			            rep.fastest[b], r, rep.median[a] / rep.median[b]);
		}
		std::printf("\n");
	}
	std::printf("  goal <= 1.03: %s\n", met ? "met" : "MISSED");
	const char *s = "shell/commands through a pipe/real_time",
	           *c = "shell/the C calls they make";
	if (rep.fastest.count(s) && rep.fastest.count(c)) {
		double cmds = 2.0 * shell_pairs;
		std::printf(
		        "\ngwpool shell: %.0f commands/s through a pipe (median %.0f); the C calls "
		        "they make: %.0f commands/s; ratio %.1f (reference)\n",
		        cmds / (rep.fastest[s] / 1e9), cmds / (rep.median[s] / 1e9),
		        cmds / (rep.fastest[c] / 1e9), rep.fastest[s] / rep.fastest[c]);
	}
}

} // namespace

int main(int argc, char **argv)
{
	counted = load("counted", GWPOOL_COUNTED_PATH);
	uncounted = load("uncounted", GWPOOL_UNCOUNTED_PATH);
	signal(SIGPIPE, SIG_IGN);
	register_all();
	bool color = gwbench::want_color(argc, argv);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	collecting_reporter rep(color);
	benchmark::RunSpecifiedBenchmarks(&rep);
	print_summary(rep);
	benchmark::Shutdown();
	return 0;
}
