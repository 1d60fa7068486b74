// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store at a million leases (million.h). One pool holds
// LEASE_PG_LEASES leases (default 10^6) of twice as many owners over a
// prefix with room for all of them; the fill goes through the store itself
// (8 nodes, 512 allocations a batch), so the tables hold exactly the rows the
// store writes, and is not measured. Then, in LEASE_PG_ROUNDS interleaved
// rounds (default 3), for 1, 2, 4 and 8 node processes: the store, then a
// bare libpq program, each node with owners of its own (owner j belongs to
// node j mod N), each change an allocation of a random owner of its own
// holding nothing or the release of a random holder, in batches of the
// same size. The bare program sends the very statements of the store's
// batch (pg_batch_sql.h), grouped into round trips as the store groups
// them, on a plain blocking connection, with no block claims, no
// ownership renewals, no planning: what is left of the store's cost is
// the database's. Medians of the rounds, per node and in total.
#include "million.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lease_pg.h"
#include "pg_batch_sql.h"

namespace
{

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

unsigned long env_or(const char *name, unsigned long dflt)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtoul(v, nullptr, 10) : dflt;
}

struct Setup {
	std::string uri;
	std::string prefix; // "10.0.0.0/LEN"
	unsigned len = 11, block_len = 20;
	uint32_t base = 0x0a000000;
	long leases = 0; // held at the start
	long owners = 0; // "o0" .. "o<owners-1>"
};

std::string owner_name(long j)
{
	std::string s = "o";
	s.append(std::to_string(j));
	return s;
}

std::string addr_text(uint32_t a)
{
	in_addr x{htonl(a)};
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &x, buf, sizeof(buf));
	return buf;
}

std::string text_array(const std::vector<std::string> &v)
{
	std::string s = "{";
	for (size_t i = 0; i < v.size(); i++) {
		if (i)
			s += ',';
		s += '"';
		s += v[i];
		s += '"';
	}
	return s + "}";
}

std::string list_of(const std::vector<long> &v, const char *f)
{
	std::string s = "{";
	for (size_t i = 0; i < v.size(); i++) {
		if (i)
			s += ',';
		s += f[0] == 'b' ? (v[i] ? "t" : "f") : std::to_string(v[i]);
	}
	return s + "}";
}

gwcore_pgstore *open_node(const Setup &su, const std::string &node, unsigned low_water)
{
	gwcore_pgstore_config c{};
	c.size = sizeof(c);
	c.uri = su.uri.c_str();
	c.node = node.c_str();
	c.pool = "m";
	c.prefix = su.prefix.c_str();
	c.block_len = su.block_len;
	c.ttl_ms = 10000;
	c.low_water = low_water;
	c.connect_timeout_s = 10;
	// The bound of the default, but with room for a block's rows read at
	// a million leases on a shared machine.
	c.request_timeout_ms = 10000;
	gwcore_pgstore *s = nullptr;
	char err[512];
	if (gwcore_pgstore_open(&s, &c, err, sizeof(err)) != 0) {
		std::fprintf(stderr, "lease_pg_bench: %s: %s\n", node.c_str(), err);
		return nullptr;
	}
	return s;
}

// Fill: node i of 8 allocates owners j < leases with j % 8 == i.
void fill_node(const Setup &su, int i)
{
	gwcore_pgstore *s = open_node(su, "fill" + std::to_string(i), 1100);
	if (!s)
		_exit(1);
	std::vector<std::string> names;
	std::vector<gwcore_pgstore_op> ops;
	std::vector<gwcore_pgstore_result> res(512);
	for (long j = i; j < su.leases; j += 8) {
		names.push_back(owner_name(j));
		if (names.size() < 512 && j + 8 < su.leases)
			continue;
		ops.assign(names.size(), gwcore_pgstore_op{});
		for (size_t k = 0; k < names.size(); k++) {
			ops[k].kind = GWCORE_PGSTORE_ALLOC;
			ops[k].owner = names[k].c_str();
		}
		if (gwcore_pgstore_submit(s, ops.data(), res.data(), ops.size()) !=
		    static_cast<int>(ops.size())) {
			std::fprintf(stderr, "lease_pg_bench: fill: %s\n", res[0].text);
			_exit(2);
		}
		names.clear();
		if (gwcore_pgstore_tick_due_ms(s) == 0)
			gwcore_pgstore_tick(s);
	}
	gwcore_pgstore_close(s);
	_exit(0);
}

bool wait_all(const std::vector<pid_t> &kids)
{
	bool ok = true;
	for (pid_t p : kids) {
		int st = 0;
		waitpid(p, &st, 0);
		ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
	}
	return ok;
}

// One node's owners and what each holds (its address, 0: nothing), read
// from the database at the start of a run.
struct Owners {
	std::vector<long> ids;
	std::vector<uint32_t> addr;
};

bool read_owners(PGconn *c, int nodes, int i, Owners &o)
{
	std::string q = "SELECT substr(owner, 2)::bigint, addr FROM gwlease_leases WHERE pool = "
	                "'m' AND substr(owner, 2)::bigint % " +
	                std::to_string(nodes) + " = " + std::to_string(i);
	PGresult *r = PQexec(c, q.c_str());
	if (PQresultStatus(r) != PGRES_TUPLES_OK) {
		std::fprintf(stderr, "lease_pg_bench: %s", PQerrorMessage(c));
		PQclear(r);
		return false;
	}
	std::vector<uint32_t> held(static_cast<size_t>(o.ids.back() / nodes + 1), 0);
	for (int k = 0; k < PQntuples(r); k++) {
		long j = std::atol(PQgetvalue(r, k, 0));
		in_addr a{};
		inet_pton(AF_INET, PQgetvalue(r, k, 1), &a);
		held[static_cast<size_t>(j / nodes)] = ntohl(a.s_addr);
	}
	PQclear(r);
	o.addr.assign(held.begin(), held.begin() + static_cast<long>(o.ids.size()));
	return true;
}

// What a node reports to the parent.
struct Report {
	double changes = 0, secs = 0, batches = 0;
	// The bare program's time in each round trip of a batch, seconds in
	// all: the view (BEGIN, counter, SELECT), the writes, the commit.
	double view = 0, writes = 0, commit = 0;
};

// The changes of one batch: distinct random owners of the node.
void pick(std::mt19937_64 &rng, const Owners &o, size_t batch, std::vector<size_t> &out)
{
	out.clear();
	std::uniform_int_distribution<size_t> d(0, o.ids.size() - 1);
	while (out.size() < batch) {
		size_t k = d(rng);
		if (std::find(out.begin(), out.end(), k) == out.end())
			out.push_back(k);
	}
}

struct Run {
	int nodes, node;
	size_t batch;
	double secs;
	int ready, go, out;
	unsigned seed;
};

void signal_ready_and_wait(const Run &r)
{
	char c = 'r';
	if (write(r.ready, &c, 1) != 1 || read(r.go, &c, 1) != 1)
		_exit(4);
}

void send_report(const Run &r, const Report &rep)
{
	if (write(r.out, &rep, sizeof(rep)) != sizeof(rep))
		_exit(4);
}

// A node of the store.
void store_node(const Setup &su, const Run &r, Owners &o, const std::string &name)
{
	gwcore_pgstore *s = open_node(su, name, static_cast<unsigned>(2 * r.batch + 64));
	if (!s)
		_exit(1);
	std::mt19937_64 rng(r.seed);
	std::vector<size_t> ks;
	std::vector<std::string> names(r.batch);
	std::vector<gwcore_pgstore_op> ops(r.batch);
	std::vector<gwcore_pgstore_result> res(r.batch);
	auto one = [&]() {
		pick(rng, o, r.batch, ks);
		for (size_t k = 0; k < r.batch; k++) {
			names[k] = owner_name(o.ids[ks[k]]);
			ops[k] = gwcore_pgstore_op{};
			ops[k].kind = o.addr[ks[k]] ? GWCORE_PGSTORE_RELEASE : GWCORE_PGSTORE_ALLOC;
			ops[k].owner = names[k].c_str();
		}
		if (gwcore_pgstore_submit(s, ops.data(), res.data(), r.batch) !=
		    static_cast<int>(r.batch)) {
			for (size_t k = 0; k < r.batch; k++)
				if (res[k].rc)
					std::fprintf(stderr, "lease_pg_bench: %s: %s\n",
					             name.c_str(), res[k].text);
			_exit(2);
		}
		for (size_t k = 0; k < r.batch; k++)
			o.addr[ks[k]] = ops[k].kind == GWCORE_PGSTORE_ALLOC
			                        ? ntohl(res[k].addr.v4.s_addr)
			                        : 0;
		if (gwcore_pgstore_tick_due_ms(s) == 0)
			gwcore_pgstore_tick(s);
	};
	// Warm up: the first claims and the block reads are not measured.
	for (int w = 0; w < 20; w++)
		one();
	signal_ready_and_wait(r);
	Report rep;
	Clock::time_point t0 = Clock::now();
	while (since(t0) < r.secs) {
		one();
		rep.batches++;
	}
	rep.secs = since(t0);
	rep.changes = rep.batches * double(r.batch);
	send_report(r, rep);
	gwcore_pgstore_close(s);
	_exit(0);
}

// The bare program's connection: a statement and its results.
struct Bare {
	PGconn *c = nullptr;
	// Queue a statement in the pipeline.
	bool prepared = false;
	std::vector<const char *> names; // statements prepared, by their text
	bool send(const char *sql, const std::vector<std::string> &params)
	{
		std::vector<const char *> p;
		for (const auto &x : params)
			p.push_back(x.c_str());
		if (!prepared)
			return PQsendQueryParams(c, sql, static_cast<int>(p.size()), nullptr,
			                         p.data(), nullptr, nullptr, 0) == 1;
		size_t k = 0;
		while (k < names.size() && std::strcmp(names[k], sql) != 0)
			k++;
		if (k == names.size())
			return false;
		std::string id = "s";
		id.append(std::to_string(k));
		return PQsendQueryPrepared(c, id.c_str(), static_cast<int>(p.size()), p.data(),
		                           nullptr, nullptr, 0) == 1;
	}
	// Sync, then the results of n statements: the rows of each.
	bool collect(int n, std::vector<int> &rows)
	{
		rows.clear();
		if (PQpipelineSync(c) != 1)
			return false;
		bool ok = true;
		for (int k = 0; k < n; k++) {
			PGresult *r = PQgetResult(c);
			ExecStatusType st = PQresultStatus(r);
			if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
				std::fprintf(stderr, "lease_pg_bench: bare: %s",
				             PQresultErrorMessage(r));
				ok = false;
			}
			rows.push_back(PQntuples(r));
			PQclear(r);
			PQclear(PQgetResult(c)); // the NULL that ends each statement
		}
		PGresult *sync = PQgetResult(c);
		ok = ok && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
		PQclear(sync);
		return ok;
	}
};

// A node of the bare program: the store's statements, grouped as the store
// sends them; addresses from a free list of the blocks idx % nodes == node.
void bare_node(const Setup &su, const Run &r, Owners &o, const std::string &name, PGconn *c)
{
	Bare b;
	b.c = c;
	std::string gen;
	{
		std::string q =
		        "INSERT INTO gwlease_nodes (pool, node, generation, expires) VALUES "
		        "('m', '" +
		        name +
		        "', nextval('gwlease_generation'), clock_timestamp() + interval '1 "
		        "hour') RETURNING generation";
		PGresult *x = PQexec(c, q.c_str());
		if (PQresultStatus(x) != PGRES_TUPLES_OK)
			_exit(5);
		gen = PQgetvalue(x, 0, 0);
		PQclear(x);
	}
	std::vector<uint32_t> free_list;
	{
		uint32_t per = 1u << (32 - su.block_len);
		uint32_t blocks = 1u << (su.block_len - su.len);
		std::vector<char> used(size_t(1) << (32 - su.len), 0);
		std::string q = "SELECT addr FROM gwlease_leases WHERE pool = 'm' AND block % " +
		                std::to_string(r.nodes) + " = " + std::to_string(r.node);
		PGresult *x = PQexec(c, q.c_str());
		if (PQresultStatus(x) != PGRES_TUPLES_OK)
			_exit(5);
		for (int k = 0; k < PQntuples(x); k++) {
			in_addr a{};
			inet_pton(AF_INET, PQgetvalue(x, k, 0), &a);
			used[ntohl(a.s_addr) - su.base] = 1;
		}
		PQclear(x);
		for (uint32_t blk = static_cast<uint32_t>(r.node); blk < blocks;
		     blk += static_cast<uint32_t>(r.nodes))
			for (uint32_t m = per; m-- > 0;) {
				uint32_t off = blk * per + m;
				// A block's first and last members are not handed
				// out by the pool either.
				if (m != 0 && m != per - 1 && !used[off])
					free_list.push_back(su.base + off);
			}
	}
	// Every statement prepared before the pipeline starts, as the store
	// prepares each on its connection.
	b.prepared = true;
	{
		for (const char *q :
		     {"BEGIN", gwpg::sql::batch_counter, gwpg::sql::batch_view,
		      gwpg::sql::lock_blocks, gwpg::sql::raise_blocks, gwpg::sql::batch_deletes,
		      gwpg::sql::batch_inserts, "COMMIT"}) {
			std::string id = "s" + std::to_string(b.names.size());
			PGresult *x = PQprepare(c, id.c_str(), q, 0, nullptr);
			if (PQresultStatus(x) != PGRES_COMMAND_OK)
				_exit(5);
			PQclear(x);
			b.names.push_back(q);
		}
	}
	if (PQsetnonblocking(c, 0) != 0 || PQenterPipelineMode(c) != 1)
		_exit(5);
	std::mt19937_64 rng(r.seed);
	std::vector<size_t> ks;
	std::vector<int> rows;
	const std::string pool = "m", zero = "0";
	Report phases;
	auto one = [&]() {
		pick(rng, o, r.batch, ks);
		std::vector<std::string> view_owners, del_o, del_a, ins_a, ins_o;
		std::vector<long> ins_s, ins_b, ins_h;
		std::vector<uint32_t> taken;
		std::vector<long> foreign;
		for (size_t k : ks) {
			view_owners.push_back(owner_name(o.ids[k]));
			if (o.addr[k]) {
				// A release in another node's block: its lock and
				// counter, as the store does.
				long blk = long((o.addr[k] - su.base) >> (32 - su.block_len));
				if (blk % r.nodes != r.node)
					foreign.push_back(blk);
				del_o.push_back(view_owners.back());
				del_a.push_back(addr_text(o.addr[k]));
			} else {
				if (free_list.empty())
					_exit(6);
				uint32_t a = free_list.back();
				free_list.pop_back();
				taken.push_back(a);
				ins_a.push_back(addr_text(a));
				ins_o.push_back(view_owners.back());
				ins_s.push_back(0);
				ins_b.push_back(long((a - su.base) >> (32 - su.block_len)));
				ins_h.push_back(0);
			}
		}
		Clock::time_point t0 = Clock::now();
		// Round trip 1: begin, the counter, the batch's view.
		bool ok = b.send("BEGIN", {}) &&
		          b.send(gwpg::sql::batch_counter, {pool, name, gen}) &&
		          b.send(gwpg::sql::batch_view, {pool, text_array(view_owners), "{}"}) &&
		          b.collect(3, rows) && rows[1] == 1;
		Clock::time_point t1 = Clock::now();
		// Round trip 2: the writes; then the commit.
		int n = 0;
		if (ok && !foreign.empty()) {
			ok = b.send(gwpg::sql::lock_blocks, {pool, list_of(foreign, "i")}) &&
			     b.send(gwpg::sql::raise_blocks, {pool, list_of(foreign, "i")});
			n += 2;
		}
		if (ok && !del_o.empty()) {
			ok = b.send(gwpg::sql::batch_deletes,
			            {pool, text_array(del_o), text_array(del_a)});
			n++;
		}
		if (ok && !ins_o.empty()) {
			ok = b.send(gwpg::sql::batch_inserts,
			            {pool, name, text_array(ins_a), text_array(ins_o),
			             list_of(ins_s, "b"), list_of(ins_b, "i"), list_of(ins_h, "b"),
			             zero, zero});
			n++;
		}
		ok = ok && b.collect(n, rows);
		if (ok && !del_o.empty() &&
		    rows[foreign.empty() ? 0 : 2] != static_cast<int>(del_o.size()))
			ok = false;
		if (ok && !ins_o.empty() && rows[n - 1] != static_cast<int>(ins_o.size()))
			ok = false;
		Clock::time_point t2 = Clock::now();
		ok = ok && b.send("COMMIT", {}) && b.collect(1, rows);
		if (!ok)
			_exit(7);
		phases.view += std::chrono::duration<double>(t1 - t0).count();
		phases.writes += std::chrono::duration<double>(t2 - t1).count();
		phases.commit += since(t2);
		size_t t = 0;
		for (size_t k : ks) {
			if (o.addr[k]) {
				uint32_t blk = (o.addr[k] - su.base) >> (32 - su.block_len);
				if (blk % uint32_t(r.nodes) == uint32_t(r.node))
					free_list.push_back(o.addr[k]);
				o.addr[k] = 0;
			} else {
				o.addr[k] = taken[t++];
			}
		}
	};
	for (int w = 0; w < 20; w++)
		one();
	signal_ready_and_wait(r);
	phases = Report{};
	Report rep;
	Clock::time_point t0 = Clock::now();
	while (since(t0) < r.secs) {
		one();
		rep.batches++;
	}
	rep.secs = since(t0);
	rep.changes = rep.batches * double(r.batch);
	rep.view = phases.view;
	rep.writes = phases.writes;
	rep.commit = phases.commit;
	send_report(r, rep);
	PQexitPipelineMode(c);
	PQclear(PQexec(
	        c,
	        ("DELETE FROM gwlease_nodes WHERE pool = 'm' AND node = '" + name + "'").c_str()));
	PQfinish(c);
	_exit(0);
}

// One run of nodes processes; the reports of all, or empty on failure.
std::vector<Report> run_nodes(const Setup &su, bool bare, int nodes, size_t batch, double secs,
                              int round)
{
	int ready[2], go[2], out[2];
	if (pipe(ready) || pipe(go) || pipe(out))
		return {};
	std::vector<pid_t> kids;
	for (int i = 0; i < nodes; i++) {
		pid_t p = fork();
		if (p == 0) {
			close(ready[0]);
			close(go[1]);
			close(out[0]);
			Run r{nodes,    i,     batch,  secs,
			      ready[1], go[0], out[1], unsigned(round * 1000 + nodes * 10 + i)};
			PGconn *c = PQconnectdb(su.uri.c_str());
			if (PQstatus(c) != CONNECTION_OK)
				_exit(1);
			Owners o;
			for (long j = i; j < su.owners; j += nodes)
				o.ids.push_back(j);
			if (!read_owners(c, nodes, i, o))
				_exit(1);
			std::string name = std::string(bare ? "bare" : "store") +
			                   std::to_string(round) + "-" + std::to_string(nodes) +
			                   "-" + std::to_string(i);
			if (bare)
				bare_node(su, r, o, name, c);
			PQfinish(c);
			store_node(su, r, o, name);
		}
		kids.push_back(p);
	}
	close(ready[1]);
	close(go[0]);
	close(out[1]);
	char c;
	int got = 0;
	while (got < nodes && read(ready[0], &c, 1) == 1)
		got++;
	std::string all(size_t(nodes), 'g');
	bool ok = got == nodes &&
	          write(go[1], all.data(), all.size()) == static_cast<ssize_t>(all.size());
	std::vector<Report> reps;
	Report rep;
	while (ok && read(out[0], &rep, sizeof(rep)) == sizeof(rep))
		reps.push_back(rep);
	close(ready[0]);
	close(go[1]);
	close(out[0]);
	ok = wait_all(kids) && ok && reps.size() == size_t(nodes);
	return ok ? reps : std::vector<Report>{};
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

std::string one_value(PGconn *c, const char *q)
{
	PGresult *r = PQexec(c, q);
	std::string v =
	        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
	PQclear(r);
	return v;
}

// The rounds for one batch size: the store and the bare program, 1, 2, 4
// and 8 nodes, interleaved; the table of medians. 0 when every run
// succeeded.
int measure(const Setup &su, PGconn *c, size_t batch, unsigned rounds, double secs)
{
	const int counts[] = {1, 2, 4, 8};
	std::vector<double> store_per[4], bare_per[4], store_all[4], bare_all[4];
	std::vector<double> view_us[4], writes_us[4], commit_us[4];
	int rc = 0;
	std::printf("  %zu changes a batch:\n", batch);
	for (unsigned round = 0; round < rounds; round++)
		for (int n = 0; n < 4; n++)
			for (bool bare : {false, true}) {
				std::vector<Report> reps =
				        run_nodes(su, bare, counts[n], batch, secs, int(round));
				if (reps.empty()) {
					std::printf("  round %u, %d nodes, %s: a node failed\n",
					            round, counts[n], bare ? "bare" : "store");
					rc = 1;
					continue;
				}
				double total = 0, batches = 0, v = 0, w = 0, cm = 0;
				for (const Report &r : reps) {
					total += r.changes / r.secs;
					batches += r.batches;
					v += r.view;
					w += r.writes;
					cm += r.commit;
				}
				if (bare && batches > 0) {
					view_us[n].push_back(v / batches * 1e6);
					writes_us[n].push_back(w / batches * 1e6);
					commit_us[n].push_back(cm / batches * 1e6);
				}
				(bare ? bare_all : store_all)[n].push_back(total);
				(bare ? bare_per : store_per)[n].push_back(total / counts[n]);
			}
	std::string held = one_value(c, "SELECT count(*) FROM gwlease_leases");
	std::printf("  | nodes | store per node | bare per node | store total | bare total | "
	            "store/bare |\n");
	for (int n = 0; n < 4; n++) {
		double sp = median(store_per[n]), bp = median(bare_per[n]);
		std::printf("  | %d | %.0f | %.0f | %.0f | %.0f | %.2f |\n", counts[n], sp, bp,
		            median(store_all[n]), median(bare_all[n]), bp > 0 ? sp / bp : 0);
	}
	std::printf("  changes a second (allocations and releases, %zu a batch, one commit a "
	            "batch); %s leases held at the end\n",
	            batch, held.c_str());
	std::printf("  the bare program's batch, by round trip (medians, us): nodes: view (BEGIN, "
	            "counter, SELECT) + writes + commit\n");
	for (int n = 0; n < 4; n++)
		std::printf("    %d: %.0f + %.0f + %.0f = %.0f\n", counts[n], median(view_us[n]),
		            median(writes_us[n]), median(commit_us[n]),
		            median(view_us[n]) + median(writes_us[n]) + median(commit_us[n]));
	return rc;
}

// What bounds a batch from below on this server: one round trip of a
// prepared statement that does nothing, and one commit of a transaction
// that wrote a row (the node counter's update), whose WAL flush is the
// fsync every batch pays; medians of 400.
void floors(PGconn *c)
{
	PGresult *r = PQexec(c, "INSERT INTO gwlease_nodes (pool, node, generation, expires) "
	                        "VALUES ('m', 'floor', nextval('gwlease_generation'), "
	                        "clock_timestamp() + interval '1 hour') RETURNING generation");
	std::string gen = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "0";
	PQclear(r);
	PQclear(PQprepare(c, "floor_rt", "SELECT 1", 0, nullptr));
	PQclear(PQprepare(c, "floor_counter", gwpg::sql::batch_counter, 0, nullptr));
	std::vector<double> rt, commit;
	const char *args[] = {"m", "floor", gen.c_str()};
	for (int i = 0; i < 400; i++) {
		Clock::time_point t0 = Clock::now();
		PQclear(PQexecPrepared(c, "floor_rt", 0, nullptr, nullptr, nullptr, 0));
		rt.push_back(since(t0) * 1e6);
		PQclear(PQexec(c, "BEGIN"));
		PQclear(PQexecPrepared(c, "floor_counter", 3, args, nullptr, nullptr, 0));
		t0 = Clock::now();
		PQclear(PQexec(c, "COMMIT"));
		commit.push_back(since(t0) * 1e6);
	}
	PQclear(PQexec(c, "DELETE FROM gwlease_nodes WHERE pool = 'm' AND node = 'floor'"));
	std::printf("  floors: a round trip %.0f us, a commit with its WAL flush %.0f us (medians "
	            "of 400)\n",
	            median(rt), median(commit));
}

} // namespace

int million_section(const std::string &script, const std::string &sock_dir, const std::string &db,
                    double secs)
{
	Setup su;
	su.leases = static_cast<long>(env_or("LEASE_PG_LEASES", 1000000));
	su.owners = 2 * su.leases;
	unsigned bits = 1;
	while ((1L << bits) < su.owners + su.owners / 64)
		bits++;
	su.len = 32 - bits;
	su.block_len = std::min(su.len + 9, 28u);
	su.prefix = "10.0.0.0/" + std::to_string(su.len);
	su.uri = "postgresql:///" + db + "?host=" + sock_dir + "/sock&user=gw";
	unsigned rounds = static_cast<unsigned>(env_or("LEASE_PG_ROUNDS", 3));
	// Batches of 16 as measured before, and of 128 as the shell's grow
	// when requests queue while a batch is in flight.
	std::vector<size_t> batches;
	{
		const char *v = std::getenv("LEASE_PG_BATCHES");
		std::string list = v && *v ? v : "16 128";
		for (size_t at = 0; at < list.size();) {
			size_t n = std::strtoul(list.c_str() + at, nullptr, 10);
			if (n)
				batches.push_back(n);
			size_t next = list.find(' ', at);
			at = next == std::string::npos ? list.size() : next + 1;
		}
	}

	std::printf("\nPostgreSQL store at %ld leases (%ld owners over %s, blocks /%u; fsync on, "
	            "synchronous_commit on, shared_buffers 512 MB), %.0f s per run, medians of %u "
	            "interleaved rounds\n",
	            su.leases, su.owners, su.prefix.c_str(), su.block_len, secs, rounds);
	// A server sized for the table (about 180 MB with its indexes at a
	// million leases), as a production one would be: the test servers'
	// 32 MB of shared buffers would make both programs read pages from
	// the kernel on nearly every lookup.
	{
		std::string cmd = "psql -X -q -h " + sock_dir +
		                  "/sock -U gw -d postgres -c \"ALTER SYSTEM SET shared_buffers = "
		                  "'512MB'\" >/dev/null && sh " +
		                  script + " halt " + sock_dir + " && sh " + script + " resume " +
		                  sock_dir;
		if (std::system(cmd.c_str()) != 0) {
			std::printf("  the server could not be given its shared buffers\n");
			return 1;
		}
	}
	Clock::time_point t0 = Clock::now();
	{
		// The schema and the pool, made by one node first.
		gwcore_pgstore *s = open_node(su, "fill-setup", 0);
		if (!s)
			return 1;
		gwcore_pgstore_close(s);
	}
	std::vector<pid_t> kids;
	for (int i = 0; i < 8; i++) {
		pid_t p = fork();
		if (p == 0)
			fill_node(su, i);
		kids.push_back(p);
	}
	if (!wait_all(kids)) {
		std::printf("  the fill failed\n");
		return 1;
	}
	PGconn *c = PQconnectdb(su.uri.c_str());
	PQclear(PQexec(c, "VACUUM ANALYZE"));
	PQclear(PQexec(c, "CHECKPOINT"));
	std::string held = one_value(c, "SELECT count(*) FROM gwlease_leases");
	std::string size =
	        one_value(c, "SELECT pg_size_pretty(pg_total_relation_size('gwlease_leases'))");
	std::printf("  filled through the store (8 nodes, 512 a batch) in %.1f s: %s leases, the "
	            "lease table with its indexes %s\n",
	            since(t0), held.c_str(), size.c_str());
	if (std::atol(held.c_str()) != su.leases) {
		PQfinish(c);
		return 1;
	}
	floors(c);
	int rc = 0;
	for (size_t batch : batches)
		rc |= measure(su, c, batch, rounds, secs);
	PQfinish(c);
	return rc;
}
