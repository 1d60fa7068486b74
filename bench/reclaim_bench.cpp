// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The reclaim of expired leases beside its floor. One store file is made
// with LEASES leases (random owners, any address of a /11 pool, a lifetime
// of an hour) on the bench's own clock, and beside it the floors' file: the
// same leases, read back through the store, in the lease table the store
// kept in place (its schema version 3; page size of the store's file).
// Every round works on fresh copies of them, with the clock past every
// lease's end:
//
//   store          the store opened and the pool attached (not timed), then
//                  gwcore_lease_tick() until no reclaim is due: every tick
//                  one slice of GWCORE_LEASE_RECLAIM_SLICE leases, one
//                  transaction, committed and synced before it returns
//                  (synchronous mode)
//   DELETE slices  bare SQLite on the floors' file, the same settings (WAL,
//                  synchronous=FULL, no mutex), a prepared DELETE of the
//                  expired rows LIMIT the slice size, one transaction each,
//                  until none is left
//   keyed DELETE   the leanest floor of the same work: the expired rows'
//                  keys read first, in the order of their ends (not timed),
//                  then a prepared DELETE of one row by its key, the slice
//                  size of them per transaction, as the store deletes them
//   whole DELETE   the DELETE in one statement and one transaction
//
// The four alternate within each round in an order that rotates from round
// to round; each round prints its figures and the ratios of that round, the
// end their medians. The store's figures include what the floor has not:
// the pool's members given back, the in-memory indexes, the sequence number.
//
// The owners are random and the addresses taken in order, so each slice
// deletes rows spread over the whole address index: about a thousand pages
// written per slice at 10^6 leases for the floors (and for the store that
// kept its leases in place).
//
// Environment: LEASEBENCH_RECLAIM_LEASES (default 1000000),
// LEASEBENCH_RECLAIM_ROUNDS (default 3: a round of 10^6 leases takes about
// 100 s, half of it the DELETE slices).
#include "reclaim_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <sqlite3.h>

#include <gwcore/lease.h>

#include "lease_bare_bench.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr uint32_t lifetime_s = 3600;
constexpr int prefix_len = 11;
// The instant the leases are taken at, on the bench's clock, and the one
// they are reclaimed at: a second past their end.
constexpr int64_t taken_at_us = 1800000000000000LL;
constexpr int64_t reclaim_at_us = taken_at_us + (int64_t(lifetime_s) + 1) * 1000000;

[[noreturn]] void die(const std::string &what)
{
	std::fprintf(stderr, "leasebench: reclaim: %s\n", what.c_str());
	std::exit(1);
}

long env_long(const char *name, long fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

int64_t bench_clock(void *ctx)
{
	return *static_cast<const int64_t *>(ctx);
}

struct pool_cfg {
	in46_prefix dyn{};
	pool_cfg()
	{
		dyn.addr.len = 4;
		dyn.addr.v4.s_addr = htonl(0x0a000000);
		dyn.prefixlen = prefix_len;
	}
	gwcore_lease_pool_config c() const
	{
		gwcore_lease_pool_config cfg{};
		cfg.size = sizeof(cfg);
		cfg.name = "bench";
		cfg.dyn = &dyn;
		cfg.lifetime_s = lifetime_s;
		return cfg;
	}
};

struct store_handle {
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	int64_t now;
	store_handle(const std::string &file, int durability, int64_t at) : now(at)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = 1;
		o.clock_us = bench_clock;
		o.clock_ctx = &now;
		if (gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &o) != 0)
			die(std::string("open: ") + gwcore_lease_errmsg(nullptr));
		pool_cfg p;
		auto c = p.c();
		if (gwcore_lease_attach(store, &c, &pool) != 0)
			die(std::string("attach: ") + gwcore_lease_errmsg(store));
	}
	~store_handle()
	{
		if (gwcore_lease_close(store) != 0)
			die("close failed");
	}
	store_handle(const store_handle &) = delete;
	store_handle &operator=(const store_handle &) = delete;
};

// The store file every round copies: n leases of random owners, flushed in
// batches of 10,000.
void make_template(const std::string &file, long n)
{
	store_handle h(file, GWCORE_LEASE_GROUP, taken_at_us);
	std::mt19937_64 rng(20270103);
	std::uniform_int_distribution<uint64_t> imsi(0, 999999999999999ull);
	std::unordered_set<uint64_t> seen;
	in46_addr any{};
	any.len = 4;
	char key[40];
	for (long i = 0; i < n;) {
		uint64_t id = imsi(rng);
		if (!seen.insert(id).second)
			continue; // an owner twice would renew, not add
		int len = std::snprintf(key, sizeof(key), "imsi%015llu/5",
		                        static_cast<unsigned long long>(id));
		gwcore_lease l;
		if (gwcore_lease_alloc(h.pool, key, static_cast<size_t>(len), &any, 0, &l) != 0)
			die("fill: alloc failed");
		if (++i % 10000 == 0 && gwcore_lease_flush(h.store, nullptr) != 0)
			die("fill: flush failed");
	}
}

// The floors' file: the template's leases, read through the store (in
// address order: the order they were taken in), written into the lease
// table the store kept in place (schema version 3) with the page size of
// the store's file, in transactions of 10,000 as the template was filled.
// The floors delete in place what the store reclaims, whatever format the
// store's own file has.
void make_bare_template(const std::string &store_file, const std::string &bare_file, long n)
{
	std::vector<gwcore_lease> leases;
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.read_only = 1;
		gwcore_lease_store *st = nullptr;
		if (gwcore_lease_open(&st, ("sqlite:" + store_file).c_str(), &o) != 0)
			die(std::string("open for reading: ") + gwcore_lease_errmsg(nullptr));
		auto keep = [](const gwcore_lease *l, void *ctx) {
			static_cast<std::vector<gwcore_lease> *>(ctx)->push_back(*l);
			return 0;
		};
		if (gwcore_lease_foreach(st, "bench", keep, &leases) != 0)
			die(std::string("reading the leases: ") + gwcore_lease_errmsg(st));
		gwcore_lease_close(st);
	}
	if (long(leases.size()) != n)
		die("the store holds " + std::to_string(leases.size()) + " leases, not " +
		    std::to_string(n));
	const long page_size = gwbench_lease::page_size_of(store_file);
	if (page_size <= 0)
		die("cannot read the store's page size");
	sqlite3 *db = nullptr;
	auto exec = [&](const std::string &sql) {
		if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
			die("bare file: " + std::string(sqlite3_errmsg(db)));
	};
	if (sqlite3_open_v2(bare_file.c_str(), &db,
	                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
	                    nullptr) != SQLITE_OK)
		die("bare file: open");
	exec("PRAGMA page_size=" + std::to_string(page_size));
	exec("PRAGMA journal_mode=WAL");
	exec(gwbench_lease::bare_schema_sql);
	sqlite3_stmt *ins = nullptr;
	if (sqlite3_prepare_v2(db,
	                       "INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq,"
	                       " expires_us, held) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)",
	                       -1, &ins, nullptr) != SQLITE_OK)
		die("bare file: " + std::string(sqlite3_errmsg(db)));
	exec("BEGIN");
	for (size_t i = 0; i < leases.size(); ++i) {
		const gwcore_lease &l = leases[i];
		sqlite3_bind_blob(ins, 1, l.owner, int(l.owner_len), SQLITE_STATIC);
		sqlite3_bind_blob(ins, 2, &l.addr.v4, 4, SQLITE_STATIC);
		sqlite3_bind_int(ins, 3, l.is_static);
		sqlite3_bind_int64(ins, 4, l.taken_us);
		sqlite3_bind_int64(ins, 5, int64_t(l.seq));
		sqlite3_bind_int64(ins, 6, l.expires_us);
		sqlite3_bind_int(ins, 7, l.held);
		if (l.addr.len != 4 || sqlite3_step(ins) != SQLITE_DONE)
			die("bare file: " + std::string(sqlite3_errmsg(db)));
		sqlite3_reset(ins);
		if ((i + 1) % 10000 == 0)
			exec("COMMIT"), exec("BEGIN");
	}
	exec("COMMIT");
	sqlite3_finalize(ins);
	exec("PRAGMA wal_checkpoint(TRUNCATE)");
	sqlite3_close(db);
}

void copy_store(const std::string &from, const std::string &to)
{
	for (const char *suffix : {"", "-wal", "-shm"}) {
		std::filesystem::remove(to + suffix);
		if (std::filesystem::exists(from + suffix))
			std::filesystem::copy_file(from + suffix, to + suffix);
	}
}

// One variant's run: the time of each slice (seconds) and the rows gone.
struct run {
	std::vector<double> slices;
	double total = 0;
	long rows = 0;
};

run store_reclaim(const std::string &file, long n)
{
	store_handle h(file, GWCORE_LEASE_SYNC, reclaim_at_us);
	if (gwcore_lease_timeout_ms(h.store) != 0)
		die("no reclaim due with every lease past its end");
	run r;
	const long most = n / long(GWCORE_LEASE_RECLAIM_SLICE) + 2;
	gwcore_lease_store_stats st{};
	st.size = sizeof(st);
	uint64_t before = 0;
	double ticking = 0;
	do {
		auto s0 = clock_type::now();
		gwcore_lease_flush_info info{};
		if (gwcore_lease_tick(h.store, &info) != 0)
			die(std::string("tick: ") + gwcore_lease_errmsg(h.store));
		r.slices.push_back(seconds_since(s0));
		ticking += r.slices.back();
		if (long(r.slices.size()) > most)
			die("the reclaim does not end");
		// Every slice but the last a whole one, as the floors' (not timed).
		if (gwcore_lease_get_stats(h.store, &st) != 0)
			die("stats failed");
		uint64_t slice = st.reclaimed - before;
		before = st.reclaimed;
		if (slice !=
		    std::min<uint64_t>(GWCORE_LEASE_RECLAIM_SLICE, uint64_t(n) - (before - slice)))
			die("a tick reclaimed " + std::to_string(slice) + " leases");
	} while (gwcore_lease_timeout_ms(h.store) == 0);
	r.total = ticking;
	if (st.expired != 0 || st.reclaimed != uint64_t(n))
		die("the store reclaimed " + std::to_string(st.reclaimed) + " of " +
		    std::to_string(n) + " leases, " + std::to_string(st.expired) + " left");
	r.rows = long(st.reclaimed);
	return r;
}

// Bare SQLite over the floors' file: the settings of the store that kept
// its leases in place, prepared statements, nothing else.
struct floor_db {
	sqlite3 *db = nullptr;
	sqlite3_stmt *begin = nullptr, *del = nullptr, *commit = nullptr;
	int64_t pool_id = 0;
	floor_db(const std::string &file, const char *delete_sql)
	{
		if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
		                    nullptr) != SQLITE_OK)
			die("floor open");
		sqlite3_extended_result_codes(db, 1);
		exec("PRAGMA synchronous=FULL");
		exec("PRAGMA journal_mode=WAL");
		sqlite3_stmt *s = prepare("SELECT id FROM pools WHERE name = 'bench'");
		if (sqlite3_step(s) != SQLITE_ROW)
			die("floor: no pool");
		pool_id = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
		begin = prepare("BEGIN IMMEDIATE");
		del = prepare(delete_sql);
		commit = prepare("COMMIT");
	}
	~floor_db()
	{
		for (sqlite3_stmt *s : {begin, del, commit})
			sqlite3_finalize(s);
		sqlite3_close(db);
	}
	floor_db(const floor_db &) = delete;
	floor_db &operator=(const floor_db &) = delete;
	void exec(const char *sql)
	{
		if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
			die(std::string("floor: ") + sqlite3_errmsg(db));
	}
	sqlite3_stmt *prepare(const char *sql)
	{
		sqlite3_stmt *s = nullptr;
		if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
		    SQLITE_OK)
			die(std::string("floor: ") + sqlite3_errmsg(db));
		return s;
	}
	void step(sqlite3_stmt *s)
	{
		if (sqlite3_step(s) != SQLITE_DONE)
			die(std::string("floor step: ") + sqlite3_errmsg(db));
		sqlite3_reset(s);
	}
	// One transaction deleting up to limit expired rows; the rows deleted.
	long slice(int64_t limit)
	{
		step(begin);
		sqlite3_bind_int64(del, 1, pool_id);
		sqlite3_bind_int64(del, 2, reclaim_at_us);
		if (sqlite3_bind_parameter_count(del) >= 3)
			sqlite3_bind_int64(del, 3, limit);
		step(del);
		long n = sqlite3_changes(db);
		step(commit);
		return n;
	}
};

// DELETE ... LIMIT where SQLite has it (SQLITE_ENABLE_UPDATE_DELETE_LIMIT),
// else its equivalent through the primary key.
const char *slice_sql()
{
	return sqlite3_compileoption_used("ENABLE_UPDATE_DELETE_LIMIT")
	               ? "DELETE FROM leases WHERE pool = ?1 AND held = 0"
	                 " AND expires_us BETWEEN 1 AND ?2 LIMIT ?3"
	               : "DELETE FROM leases WHERE pool = ?1 AND owner IN (SELECT owner FROM leases"
	                 " WHERE pool = ?1 AND held = 0 AND expires_us BETWEEN 1 AND ?2 LIMIT ?3)";
}

run floor_slices(const std::string &file, long n)
{
	floor_db f(file, slice_sql());
	run r;
	auto t0 = clock_type::now();
	for (;;) {
		auto s0 = clock_type::now();
		long gone = f.slice(GWCORE_LEASE_RECLAIM_SLICE);
		r.slices.push_back(seconds_since(s0));
		r.rows += gone;
		if (gone < long(GWCORE_LEASE_RECLAIM_SLICE))
			break;
	}
	r.total = seconds_since(t0);
	if (r.rows != n)
		die("the floor deleted " + std::to_string(r.rows) + " rows of " +
		    std::to_string(n));
	return r;
}

run floor_keyed(const std::string &file, long n)
{
	floor_db f(file, "DELETE FROM leases WHERE pool = ?1 AND owner = ?2");
	std::vector<std::string> keys;
	{
		sqlite3_stmt *s =
		        f.prepare("SELECT owner FROM leases WHERE pool = ?1 AND held = 0"
		                  " AND expires_us BETWEEN 1 AND ?2 ORDER BY expires_us, owner");
		sqlite3_bind_int64(s, 1, f.pool_id);
		sqlite3_bind_int64(s, 2, reclaim_at_us);
		while (sqlite3_step(s) == SQLITE_ROW)
			keys.emplace_back(static_cast<const char *>(sqlite3_column_blob(s, 0)),
			                  static_cast<size_t>(sqlite3_column_bytes(s, 0)));
		sqlite3_finalize(s);
	}
	if (long(keys.size()) != n)
		die("the floor read " + std::to_string(keys.size()) + " keys of " +
		    std::to_string(n));
	run r;
	auto t0 = clock_type::now();
	for (size_t i = 0; i < keys.size();) {
		auto s0 = clock_type::now();
		f.step(f.begin);
		for (size_t end = std::min(keys.size(), i + GWCORE_LEASE_RECLAIM_SLICE); i < end;
		     ++i) {
			sqlite3_bind_int64(f.del, 1, f.pool_id);
			sqlite3_bind_blob(f.del, 2, keys[i].data(),
			                  static_cast<int>(keys[i].size()), SQLITE_STATIC);
			f.step(f.del);
			r.rows += sqlite3_changes(f.db);
		}
		f.step(f.commit);
		r.slices.push_back(seconds_since(s0));
	}
	r.total = seconds_since(t0);
	if (r.rows != n)
		die("the keyed DELETE took " + std::to_string(r.rows) + " rows of " +
		    std::to_string(n));
	return r;
}

run floor_whole(const std::string &file, long n)
{
	floor_db f(file, "DELETE FROM leases WHERE pool = ?1 AND held = 0"
	                 " AND expires_us BETWEEN 1 AND ?2");
	run r;
	auto t0 = clock_type::now();
	r.rows = f.slice(0);
	r.total = seconds_since(t0);
	r.slices.push_back(r.total);
	if (r.rows != n)
		die("the whole DELETE took " + std::to_string(r.rows) + " rows of " +
		    std::to_string(n));
	return r;
}

double most(const std::vector<double> &v)
{
	return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string slices_text(const run &r)
{
	char b[128];
	std::snprintf(b, sizeof(b), "%6.2f s, %4zu slices (median %6.2f ms, max %6.2f ms)", r.total,
	              r.slices.size(), median(r.slices) * 1e3, most(r.slices) * 1e3);
	return b;
}

} // namespace

void reclaim_bench(const std::string &folder)
{
	const long n = env_long("LEASEBENCH_RECLAIM_LEASES", 1000000);
	const int rounds = static_cast<int>(env_long("LEASEBENCH_RECLAIM_ROUNDS", 3));
	if (n < 1 || n > (1L << (32 - prefix_len)) - 2 || rounds < 1)
		die("LEASEBENCH_RECLAIM_LEASES must be 1 to 2^21 - 2, LEASEBENCH_RECLAIM_ROUNDS 1 "
		    "or more");
	const std::string base = folder + "/reclaim-template.db";
	const std::string work = folder + "/reclaim.db";
	const std::string bare_base = folder + "/reclaim-bare-template.db";
	const std::string bare_work = folder + "/reclaim-bare.db";
	auto t0 = clock_type::now();
	make_template(base, n);
	make_bare_template(base, bare_base, n);
	double fill = seconds_since(t0);
	std::printf(
	        "reclaim        %ld leases held, all expired (random owners, any address of a /%d "
	        "pool, lifetime %u s, no hold-down; made in %.1f s)\n",
	        n, prefix_len, lifetime_s, fill);
	std::printf("               slices of %u leases; durability: each slice one transaction, "
	            "committed and synced (WAL, synchronous=FULL) before the next\n",
	            GWCORE_LEASE_RECLAIM_SLICE);
	std::printf(
	        "               floor: bare SQLite on a copy of the same leases in place (lease "
	        "table of schema version 3), \"%s\"\n",
	        slice_sql());
	std::printf("               keyed: \"DELETE FROM leases WHERE pool = ?1 AND owner = ?2\" "
	            "by the keys read before\n");
	std::printf("               %d rounds, the store, the DELETE slices, the keyed DELETE and "
	            "the whole DELETE in an order rotating by round, each on a fresh copy\n",
	            rounds);
	std::vector<std::function<run()>> variants = {
	        [&] { return store_reclaim(work, n); },
	        [&] { return floor_slices(bare_work, n); },
	        [&] { return floor_keyed(bare_work, n); },
	        [&] { return floor_whole(bare_work, n); },
	};
	std::vector<std::vector<run>> runs(variants.size());
	std::vector<double> per_slices, per_keyed, per_whole, slice_med, slice_max, floor_med,
	        keyed_med;
	for (int round = 0; round < rounds; ++round) {
		for (size_t j = 0; j < variants.size(); ++j) {
			size_t v = (j + size_t(round)) % variants.size();
			if (v == 0)
				copy_store(base, work);
			else
				copy_store(bare_base, bare_work);
			runs[v].push_back(variants[v]());
		}
		const run &s = runs[0].back(), &f = runs[1].back(), &k = runs[2].back(),
		          &w = runs[3].back();
		if (s.slices.size() != f.slices.size() || s.slices.size() != k.slices.size())
			die("the store took " + std::to_string(s.slices.size()) +
			    " slices, the floor " + std::to_string(f.slices.size()) + " and " +
			    std::to_string(k.slices.size()));
		per_slices.push_back(s.total / f.total);
		per_keyed.push_back(s.total / k.total);
		per_whole.push_back(s.total / w.total);
		std::printf("  round %d  store         %s\n", round + 1, slices_text(s).c_str());
		std::printf("           DELETE slices %s\n", slices_text(f).c_str());
		std::printf("           keyed DELETE  %s   whole DELETE %.2f s\n",
		            slices_text(k).c_str(), w.total);
		std::printf("           store / DELETE slices %.2fx, store / keyed DELETE %.2fx, "
		            "store / whole DELETE %.2fx\n",
		            per_slices.back(), per_keyed.back(), per_whole.back());
		std::fflush(stdout); // a round's lines as it ends, also into a file
		slice_med.push_back(median(s.slices));
		slice_max.push_back(most(s.slices));
		floor_med.push_back(median(f.slices));
		keyed_med.push_back(median(k.slices));
	}
	auto totals = [&](size_t v) {
		std::vector<double> t;
		for (const run &r : runs[v])
			t.push_back(r.total);
		return median(t);
	};
	auto range = [](const std::vector<double> &v) {
		char b[80];
		std::snprintf(b, sizeof(b), "%.2fx [%.2f, %.2f]", median(v),
		              *std::min_element(v.begin(), v.end()), most(v));
		return std::string(b);
	};
	std::printf("  medians  store %.2f s (slice: median %.2f ms, max %.2f ms); DELETE slices "
	            "%.2f s (slice median %.2f ms); keyed DELETE %.2f s (slice median %.2f ms); "
	            "whole DELETE %.2f s\n",
	            totals(0), median(slice_med) * 1e3, median(slice_max) * 1e3, totals(1),
	            median(floor_med) * 1e3, totals(2), median(keyed_med) * 1e3, totals(3));
	std::printf("           ratios, median of the rounds' [lowest, highest]: store / DELETE "
	            "slices %s, store / keyed DELETE %s, store / whole DELETE %s\n",
	            range(per_slices).c_str(), range(per_keyed).c_str(), range(per_whole).c_str());
	for (const char *suffix : {"", "-wal", "-shm"}) {
		for (const std::string &f : {base, work, bare_base, bare_work})
			std::filesystem::remove(f + suffix);
	}
}
