// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL lease store measured against a server of its own (started
// through tests/support/pg-server.sh with fsync on, so that a commit is on
// disk as in production):
//   - allocations per second with 1, 2, 4 and 8 node processes on one pool,
//     requests in batches as the shell forms them, and one request a batch;
//   - the same allocations on the bare in-memory pool and on the single-node
//     lease store on SQLite (a file beside the server's, fsync on as well:
//     one flush per batch, or synchronous for one request a batch), for the
//     cost per allocation that each database adds;
//   - the time to claim a block;
//   - the time from a node's death (SIGKILL) to another node owning its
//     blocks, for two ownership limits;
//   - the store at a million leases beside a bare libpq program making
//     the same changes (million.cpp; LEASE_PG_MILLION_ONLY=1 runs only
//     that part).
// usage: lease_pg_bench PG_SERVER_SH [seconds per row, default 3]
#include <gwcore/ippool.h>
#include <gwcore/lease.h>
#include "lease_pg.h"
#include "million.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// A text and a number: written out, as GCC 12 warns (wrongly) about
// "text" + std::to_string(n) at -O3.
std::string tag(const char *text, long long n)
{
	std::string s = text;
	s.append(std::to_string(n));
	return s;
}

double seconds_since(Clock::time_point t0)
{
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	if (pclose(p) != 0)
		return "";
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

struct Server {
	std::string script, dir, uri;
	int dbs = 0;
	std::string psql(const std::string &sql, const std::string &db = "gw")
	{
		return run("psql -X -At -h " + dir + "/sock -U gw -d " + db + " -c \"" + sql +
		           "\" 2>/dev/null");
	}
	// A fresh database for one measurement.
	std::string fresh()
	{
		last = tag("b", ++dbs);
		psql("CREATE DATABASE " + last);
		return "postgresql:///" + last + "?host=" + dir + "/sock&user=gw";
	}
	std::string last; // the latest fresh database
};

gwcore_pgstore *open_node(const std::string &uri, const std::string &node, unsigned ttl_ms,
                          unsigned block, unsigned low_water, const char *prefix = "10.0.0.0/12")
{
	gwcore_pgstore_config c{};
	c.size = sizeof(c);
	c.uri = uri.c_str();
	c.node = node.c_str();
	c.pool = "bench";
	c.prefix = prefix;
	c.block_len = block;
	c.ttl_ms = ttl_ms;
	c.low_water = low_water;
	c.connect_timeout_s = 10;
	gwcore_pgstore *s = nullptr;
	char err[512];
	if (gwcore_pgstore_open(&s, &c, err, sizeof(err)) != 0) {
		std::fprintf(stderr, "lease_pg_bench: %s: %s\n", node.c_str(), err);
		return nullptr;
	}
	return s;
}

// One node: allocate a batch, release it, again, for secs; writes the
// number of allocations to fd.
void node_load(const std::string &uri, int id, size_t batch, double secs, int fd, int go)
{
	gwcore_pgstore *s = open_node(uri, tag("n", id), 10000, 20, 2 * batch + 64);
	char c;
	if (!s || read(go, &c, 1) != 1)
		_exit(1);
	std::vector<std::string> owners(batch);
	std::vector<gwcore_pgstore_op> ops(batch);
	std::vector<gwcore_pgstore_result> res(batch);
	uint64_t allocs = 0, round = 0;
	Clock::time_point t0 = Clock::now();
	while (seconds_since(t0) < secs) {
		for (size_t i = 0; i < batch; i++) {
			owners[i] = tag("n", id) + tag("-", static_cast<long long>(round)) +
			            tag("-", static_cast<long long>(i));
			ops[i] = gwcore_pgstore_op{};
			ops[i].kind = GWCORE_PGSTORE_ALLOC;
			ops[i].owner = owners[i].c_str();
		}
		if (gwcore_pgstore_submit(s, ops.data(), res.data(), batch) !=
		    static_cast<int>(batch))
			_exit(2);
		allocs += batch;
		for (auto &op : ops)
			op.kind = GWCORE_PGSTORE_RELEASE;
		if (gwcore_pgstore_submit(s, ops.data(), res.data(), batch) !=
		    static_cast<int>(batch))
			_exit(2);
		if (gwcore_pgstore_tick_due_ms(s) == 0)
			gwcore_pgstore_tick(s);
		round++;
	}
	double rate = allocs / seconds_since(t0);
	if (write(fd, &rate, sizeof(rate)) != sizeof(rate))
		_exit(3);
	gwcore_pgstore_close(s);
	_exit(0);
}

// Allocations per second of nodes processes together (sum of their rates).
double scale_row(Server &srv, int nodes, size_t batch, double secs)
{
	std::string uri = srv.fresh();
	int out[2], go[2];
	if (pipe(out) || pipe(go))
		return 0;
	std::vector<pid_t> kids;
	for (int i = 0; i < nodes; i++) {
		pid_t p = fork();
		if (p == 0) {
			close(out[0]);
			close(go[1]);
			node_load(uri, i, batch, secs, out[1], go[0]);
		}
		kids.push_back(p);
	}
	close(out[1]);
	close(go[0]);
	// Every node opens first (schema, registration, first claims), then
	// all start together.
	while (std::atoi(srv.psql("SELECT count(*) FROM gwlease_nodes", srv.last).c_str()) < nodes)
		usleep(20000);
	std::string all(nodes, 'g');
	if (write(go[1], all.data(), all.size()) != static_cast<ssize_t>(all.size()))
		return 0;
	double sum = 0, r;
	while (read(out[0], &r, sizeof(r)) == sizeof(r))
		sum += r;
	bool ok = true;
	for (pid_t p : kids) {
		int st = 0;
		waitpid(p, &st, 0);
		ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	close(out[0]);
	close(go[1]);
	return ok ? sum : -1;
}

// The bare pool: allocate a batch of members of a /20, release them.
double bare_pool(double secs)
{
	in46_prefix pfx{};
	size_t len = 0;
	ippool_aton(&pfx.addr, &len, "10.0.0.0/20", 0);
	pfx.prefixlen = static_cast<uint8_t>(len);
	ippool *pool = nullptr;
	if (ippool_new(&pool, &pfx, nullptr, 0, nullptr, 0) != 0)
		return 0;
	in46_addr any{};
	any.len = 4;
	std::vector<ippool_member *> m(64);
	uint64_t n = 0;
	Clock::time_point t0 = Clock::now();
	while (seconds_since(t0) < secs) {
		for (int k = 0; k < 1000; k++) {
			for (auto &x : m)
				ippool_newip(pool, &x, &any, 0);
			for (auto *x : m)
				ippool_freeip(pool, x);
		}
		n += 64000;
	}
	double rate = n / seconds_since(t0);
	ippool_free(pool);
	return rate;
}

// The single-node store on SQLite doing a node's work: a batch of
// allocations, made durable together (one flush, one transaction), then
// their releases, alike; one request a batch is the synchronous mode (every
// change its own transaction), as the PostgreSQL node's one-request batches.
// Allocations per second, or -1 when the store failed.
double sqlite_store(size_t batch, double secs)
{
	char dir[] = "/tmp/gwlease-bench.XXXXXX";
	if (!mkdtemp(dir))
		return -1;
	std::string file = std::string(dir) + "/leases.db";
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.durability = batch > 1 ? GWCORE_LEASE_GROUP : GWCORE_LEASE_SYNC;
	o.create = 1;
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	in46_prefix pfx{};
	size_t len = 0;
	ippool_aton(&pfx.addr, &len, "10.0.0.0/16", 0);
	pfx.prefixlen = static_cast<uint8_t>(len);
	gwcore_lease_pool_config cfg{};
	cfg.size = sizeof(cfg);
	cfg.name = "bench";
	cfg.dyn = &pfx;
	double rate = -1;
	if (gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &o) == 0 &&
	    gwcore_lease_attach(store, &cfg, &pool) == 0) {
		in46_addr any{};
		any.len = 4;
		std::vector<std::string> owners(batch);
		uint64_t allocs = 0, round = 0;
		bool ok = true;
		Clock::time_point t0 = Clock::now();
		while (ok && seconds_since(t0) < secs) {
			for (size_t i = 0; i < batch; i++) {
				owners[i] = tag("s-", static_cast<long long>(round)) +
				            tag("-", static_cast<long long>(i));
				gwcore_lease l;
				ok = ok && gwcore_lease_alloc(pool, owners[i].data(),
				                              owners[i].size(), &any, 0, &l) == 0;
			}
			ok = ok && gwcore_lease_flush(store, nullptr) == 0;
			for (const std::string &k : owners)
				ok = ok &&
				     gwcore_lease_release(pool, k.data(), k.size(), nullptr) == 0;
			ok = ok && gwcore_lease_flush(store, nullptr) == 0;
			allocs += batch;
			round++;
		}
		if (ok)
			rate = allocs / seconds_since(t0);
	}
	if (store && gwcore_lease_close(store) != 0)
		rate = -1;
	std::remove(file.c_str());
	std::remove((file + "-wal").c_str());
	std::remove((file + "-shm").c_str());
	rmdir(dir);
	return rate;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

// Time of one alloc that needs a new block, against one that does not.
void claim_time(Server &srv)
{
	std::string uri = srv.fresh();
	// Blocks of 4: every fourth allocation claims (low-water mark 0).
	gwcore_pgstore *s = open_node(uri, "c", 10000, 30, 0, "10.0.0.0/20");
	if (!s)
		return;
	std::vector<double> with, without;
	for (int i = 0; i < 400; i++) {
		std::string owner = tag("o", i);
		gwcore_pgstore_op op{};
		op.kind = GWCORE_PGSTORE_ALLOC;
		op.owner = owner.c_str();
		gwcore_pgstore_result r{};
		struct gwcore_pgstore_stats st {
		};
		st.size = sizeof(st);
		gwcore_pgstore_get_stats(s, &st);
		uint32_t before = st.blocks;
		Clock::time_point t0 = Clock::now();
		gwcore_pgstore_submit(s, &op, &r, 1);
		double t = seconds_since(t0) * 1e3;
		gwcore_pgstore_get_stats(s, &st);
		(st.blocks > before ? with : without).push_back(t);
	}
	std::printf("block claim: an allocation that claims a block %.2f ms, one that does not "
	            "%.2f ms (medians of %zu and %zu): a claim costs %.2f ms\n",
	            median(with), median(without), with.size(), without.size(),
	            median(with) - median(without));
	gwcore_pgstore_close(s);
}

// From SIGKILL of a node to another node owning every block it had.
void takeover_time(Server &srv, unsigned ttl_ms)
{
	std::string uri = srv.fresh();
	int ready[2];
	if (pipe(ready))
		return;
	pid_t victim = fork();
	if (victim == 0) {
		gwcore_pgstore *s = open_node(uri, "victim", ttl_ms, 24, 0);
		if (!s)
			_exit(1);
		std::vector<std::string> owners;
		std::vector<gwcore_pgstore_op> ops(100);
		std::vector<gwcore_pgstore_result> res(100);
		for (int i = 0; i < 100; i++)
			owners.push_back(tag("v", i));
		for (int i = 0; i < 100; i++) {
			ops[i].kind = GWCORE_PGSTORE_ALLOC;
			ops[i].owner = owners[i].c_str();
		}
		gwcore_pgstore_submit(s, ops.data(), res.data(), 100);
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		for (;;) {
			gwcore_pgstore_tick(s);
			usleep(gwcore_pgstore_tick_due_ms(s) * 1000);
		}
	}
	char c;
	gwcore_pgstore *taker = open_node(uri, "taker", ttl_ms, 24, 0);
	if (!taker || read(ready[0], &c, 1) != 1)
		return;
	usleep(200000);
	kill(victim, SIGKILL);
	Clock::time_point t0 = Clock::now();
	waitpid(victim, nullptr, 0);
	struct gwcore_pgstore_stats st {
	};
	st.size = sizeof(st);
	for (;;) {
		// The taker ticks as the shell does: when a tick is due.
		usleep(gwcore_pgstore_tick_due_ms(taker) * 1000);
		gwcore_pgstore_tick(taker);
		gwcore_pgstore_get_stats(taker, &st);
		if (st.takeovers >= 1 || seconds_since(t0) > 10 * ttl_ms / 1e3)
			break;
	}
	std::printf("takeover: limit %u ms, from SIGKILL to the block owned by another node with "
	            "its 100 leases: %.0f ms%s\n",
	            ttl_ms, seconds_since(t0) * 1e3, st.takeovers ? "" : " (NOT taken over)");
	gwcore_pgstore_close(taker);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: lease_pg_bench PG_SERVER_SH [seconds per row]\n");
		return 2;
	}
	double secs = argc > 2 ? std::atof(argv[2]) : 3;
	Server srv;
	srv.script = argv[1];
	srv.dir = run("sh " + srv.script + " start " + std::to_string(getpid()) + " on");
	if (srv.dir.empty()) {
		std::fprintf(stderr,
		             "lease_pg_bench: the PostgreSQL server could not be started\n");
		return 1;
	}
	std::printf("PostgreSQL lease store (own server, fsync on, Unix socket), %.0f s per row\n",
	            secs);
	int rc = million_section(srv.script, srv.dir, srv.fresh().empty() ? "" : srv.last, secs);
	const char *only = std::getenv("LEASE_PG_MILLION_ONLY");
	if (only && *only == '1') {
		run("sh " + srv.script + " stop " + srv.dir);
		return rc;
	}
	double bare = bare_pool(secs);
	std::printf("  bare pool (ippool_newip + ippool_freeip, in memory): %.0f allocations/s, "
	            "%.1f ns each\n",
	            bare, 1e9 / bare);
	for (size_t batch : {size_t(64), size_t(1)}) {
		double one = 0;
		double lite = sqlite_store(batch, secs);
		if (lite < 0) {
			std::printf("  SQLite store, batch %zu: the store failed\n", batch);
			rc = 1;
		} else {
			std::printf(
			        "  SQLite store (one node, %s), %3zu requests a batch: %9.0f "
			        "allocations/s (each with its release), %.1f us per allocation, "
			        "%.0fx the bare pool\n",
			        batch > 1 ? "one flush a batch" : "synchronous", batch, lite,
			        1e6 / lite, bare / lite);
		}
		for (int nodes : {1, 2, 4, 8}) {
			double r = scale_row(srv, nodes, batch, secs);
			if (r < 0) {
				std::printf("  %d nodes, batch %zu: a node failed\n", nodes, batch);
				rc = 1;
				continue;
			}
			if (nodes == 1)
				one = r;
			std::printf("  %d node%s, %3zu requests a batch: %9.0f allocations/s (each "
			            "with its release), %.2fx one node, %.1f us per allocation, "
			            "%.0fx the bare pool, %.2fx SQLite's time\n",
			            nodes, nodes > 1 ? "s" : " ", batch, r, one ? r / one : 0,
			            1e6 / r, bare / r, lite > 0 ? lite / r : 0);
		}
	}
	claim_time(srv);
	for (unsigned ttl : {1000u, 3000u})
		takeover_time(srv, ttl);
	run("sh " + srv.script + " stop " + srv.dir);
	return rc;
}
