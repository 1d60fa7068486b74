// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store beside its floor: bare SQLite doing the same inserts and
// deletes into the same table (same schema, same file settings: WAL,
// synchronous=FULL), with prepared statements and nothing else: no pool, no
// index in memory, no sequence number. Repetitions of the store and of the
// floor alternate in a random order within one run, on fresh files in the
// same folder; the medians are compared.
//
//   group commit   changes per second, batches of BATCH changes, one
//                  transaction per batch (the store: one flush per batch)
//   synchronous    changes per second, one synced commit per change
//   restore        opening a store of LEASES leases in a /12 pool and
//                  attaching it (file check, reading, retaking every lease),
//                  per lease; beside it the floor reading the same rows
//
//   reclaim        ticking a store of a million expired leases empty, slice
//                  by slice, beside bare SQLite deleting the same rows
//                  (reclaim_bench.cpp)
//
// Goals: group commit at most 1.5x the floor's time per change and at least
// 100,000 changes a second; synchronous at most 1.2x the floor's time.
//
// Environment: LEASEBENCH_DIR (folder for the files, default the system's
// temporary folder), LEASEBENCH_LEASES (default 1000000), LEASEBENCH_REPS
// (default 5), LEASEBENCH_ONLY=reclaim (the reclaim alone), and those of
// reclaim_bench.cpp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sqlite3.h>

#include <gwcore/lease.h>

#include "reclaim_bench.h"

namespace
{

using clock_type = std::chrono::steady_clock;

long env_long(const char *name, long fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string owner_key(long n)
{
	char b[40];
	std::snprintf(b, sizeof(b), "imsi%015ld/5", 262010000000000L + n);
	return b;
}

void die(const std::string &what)
{
	std::fprintf(stderr, "leasebench: %s\n", what.c_str());
	std::exit(1);
}

struct bench_dir {
	std::string path;
	bench_dir()
	{
		const char *d = std::getenv("LEASEBENCH_DIR");
		std::string base = d && *d ? d : std::filesystem::temp_directory_path().string();
		std::string templ = base + "/leasebench.XXXXXX";
		if (!mkdtemp(templ.data()))
			die("cannot make a folder under " + base);
		path = templ;
	}
	~bench_dir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	std::string fresh(const std::string &name)
	{
		std::string f = path + "/" + name;
		for (const char *suffix : {"", "-wal", "-shm"})
			std::filesystem::remove(f + suffix);
		return f;
	}
};

// A pool of 2^prefix_bits members: 10.0.0.0/(32 - bits).
struct pool_cfg {
	in46_prefix dyn{};
	explicit pool_cfg(int bits)
	{
		dyn.addr.len = 4;
		dyn.addr.v4.s_addr = htonl(0x0a000000);
		dyn.prefixlen = static_cast<uint8_t>(32 - bits);
	}
	gwcore_lease_pool_config c() const
	{
		gwcore_lease_pool_config cfg{};
		cfg.size = sizeof(cfg);
		cfg.name = "bench";
		cfg.dyn = &dyn;
		return cfg;
	}
};

struct store_handle {
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	store_handle(const std::string &file, int durability, int bits)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = 1;
		if (gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &o) != 0)
			die(std::string("open: ") + gwcore_lease_errmsg(nullptr));
		pool_cfg p(bits);
		auto c = p.c();
		if (gwcore_lease_attach(store, &c, &pool) != 0)
			die(std::string("attach: ") + gwcore_lease_errmsg(store));
	}
	~store_handle()
	{
		if (gwcore_lease_close(store) != 0)
			die("close failed");
	}
};

// The work of both sides: `changes` changes in batches of `batch`; each
// batch allocates batch/2 owners, then releases them again.
template <class Alloc, class Release, class Commit>
double run_changes(long changes, long batch, Alloc alloc, Release release, Commit commit)
{
	auto t0 = clock_type::now();
	long done = 0, next = 0;
	while (done < changes) {
		long half = std::max(1L, batch / 2);
		for (long i = 0; i < half; ++i)
			alloc(next + i);
		for (long i = 0; i < half; ++i)
			release(next + i);
		next += half;
		done += 2 * half;
		commit();
	}
	return static_cast<double>(done) / seconds_since(t0);
}

double store_rate(const std::string &file, int durability, long changes, long batch)
{
	store_handle h(file, durability, 16);
	in46_addr any{};
	any.len = 4;
	std::vector<std::string> keys;
	for (long i = 0; i < changes; ++i)
		keys.push_back(owner_key(i));
	auto alloc = [&](long n) {
		gwcore_lease l;
		const std::string &k = keys[static_cast<size_t>(n)];
		if (gwcore_lease_alloc(h.pool, k.data(), k.size(), &any, 0, &l) != 0)
			die("alloc failed");
	};
	auto release = [&](long n) {
		const std::string &k = keys[static_cast<size_t>(n)];
		if (gwcore_lease_release(h.pool, k.data(), k.size(), nullptr) != 0)
			die("release failed");
	};
	auto flush = [&] {
		if (gwcore_lease_flush(h.store, nullptr) != 0)
			die("flush failed");
	};
	return run_changes(changes, durability == GWCORE_LEASE_SYNC ? 2 : batch, alloc, release,
	                   flush);
}

// The floor: the store's own schema (made by opening a store once), then
// bare SQLite with the same statements, bound the same way (a constant pool
// id in the text makes SQLite slower, which would flatter the store), the
// same settings (WAL, synchronous=FULL, no mutex: one
// thread, as the store opens it) and prepared INSERT/DELETE.
struct floor_db {
	sqlite3 *db = nullptr;
	sqlite3_stmt *ins = nullptr, *del = nullptr, *begin = nullptr, *commit = nullptr;
	explicit floor_db(const std::string &file)
	{
		{
			store_handle schema(file, GWCORE_LEASE_SYNC, 16);
		}
		if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
		                    nullptr) != SQLITE_OK)
			die("floor open");
		exec("PRAGMA journal_mode=WAL");
		exec("PRAGMA synchronous=FULL");
		prepare(&ins, "INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq)"
		              " VALUES (?5, ?1, ?2, 0, ?3, ?4)");
		prepare(&del, "DELETE FROM leases WHERE pool = ?2 AND owner = ?1");
		prepare(&begin, "BEGIN IMMEDIATE");
		prepare(&commit, "COMMIT");
	}
	~floor_db()
	{
		for (sqlite3_stmt *s : {ins, del, begin, commit})
			sqlite3_finalize(s);
		sqlite3_close(db);
	}
	void exec(const char *sql)
	{
		if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
			die(std::string("floor: ") + sqlite3_errmsg(db));
	}
	void prepare(sqlite3_stmt **s, const char *sql)
	{
		if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) !=
		    SQLITE_OK)
			die(std::string("floor: ") + sqlite3_errmsg(db));
	}
	void step(sqlite3_stmt *s)
	{
		if (sqlite3_step(s) != SQLITE_DONE)
			die(std::string("floor step: ") + sqlite3_errmsg(db));
		sqlite3_reset(s);
	}
};

double floor_rate(const std::string &file, bool sync, long changes, long batch)
{
	floor_db f(file);
	std::vector<std::string> keys;
	for (long i = 0; i < changes; ++i)
		keys.push_back(owner_key(i));
	bool open_tx = false;
	auto tx = [&] {
		if (!open_tx)
			f.step(f.begin), open_tx = true;
	};
	auto alloc = [&](long n) {
		tx();
		const std::string &k = keys[static_cast<size_t>(n)];
		uint32_t a = htonl(0x0a000000u + static_cast<uint32_t>(n % 65536));
		sqlite3_bind_blob(f.ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
		sqlite3_bind_blob(f.ins, 2, &a, 4, SQLITE_TRANSIENT);
		sqlite3_bind_int64(f.ins, 3, 1700000000000000LL + n);
		sqlite3_bind_int64(f.ins, 4, n + 1);
		sqlite3_bind_int64(f.ins, 5, 1);
		f.step(f.ins);
		if (sync)
			f.step(f.commit), open_tx = false;
	};
	auto release = [&](long n) {
		tx();
		const std::string &k = keys[static_cast<size_t>(n)];
		sqlite3_bind_blob(f.del, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
		sqlite3_bind_int64(f.del, 2, 1);
		f.step(f.del);
		if (sync)
			f.step(f.commit), open_tx = false;
	};
	auto commit = [&] {
		if (open_tx)
			f.step(f.commit), open_tx = false;
	};
	return run_changes(changes, sync ? 2 : batch, alloc, release, commit);
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// Alternate repetitions of the two sides in a random order; medians.
void compare(const char *what, int reps, std::mt19937 &rng, const std::function<double()> &store,
             const std::function<double()> &floor, double goal_ratio, double goal_rate)
{
	std::vector<double> s, f;
	for (int r = 0; r < reps; ++r) {
		bool store_first = rng() & 1;
		(store_first ? s : f).push_back(store_first ? store() : floor());
		(store_first ? f : s).push_back(store_first ? floor() : store());
	}
	double ms = median(s), mf = median(f), ratio = mf / ms;
	std::printf("%-14s store %10.0f changes/s   floor %10.0f changes/s   time ratio %.2fx "
	            "(goal <= %.1fx: %s)",
	            what, ms, mf, ratio, goal_ratio, ratio <= goal_ratio ? "met" : "MISSED");
	if (goal_rate > 0)
		std::printf(", >= %.0f/s: %s", goal_rate, ms >= goal_rate ? "met" : "MISSED");
	std::printf("\n");
}

// Fill a store with n leases in a /12 pool (group commit), close it.
void fill_store(const std::string &file, long n)
{
	store_handle h(file, GWCORE_LEASE_GROUP, 20);
	in46_addr any{};
	any.len = 4;
	for (long i = 0; i < n; ++i) {
		std::string k = owner_key(i);
		gwcore_lease l;
		if (gwcore_lease_alloc(h.pool, k.data(), k.size(), &any, 0, &l) != 0)
			die("fill: alloc failed");
		if (i % 10000 == 9999 && gwcore_lease_flush(h.store, nullptr) != 0)
			die("fill: flush failed");
	}
}

double restore_seconds(const std::string &file, long expect)
{
	auto t0 = clock_type::now();
	double s;
	{
		store_handle h(file, GWCORE_LEASE_SYNC, 20);
		s = seconds_since(t0);
		if (gwcore_lease_unrestored_count(h.pool) != 0)
			die("restore: unrestored leases");
		gwcore_lease l;
		std::string k = owner_key(expect - 1);
		if (gwcore_lease_find_owner(h.pool, k.data(), k.size(), &l) != 0)
			die("restore: last lease missing");
	}
	return s;
}

double floor_read_seconds(const std::string &file, long expect)
{
	auto t0 = clock_type::now();
	sqlite3 *db = nullptr;
	sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
	sqlite3_stmt *s = nullptr;
	sqlite3_prepare_v2(
	        db, "SELECT owner, addr, is_static, taken_us, seq FROM leases WHERE pool = 1", -1,
	        &s, nullptr);
	long rows = 0;
	int64_t sum = 0;
	while (sqlite3_step(s) == SQLITE_ROW) {
		sum += sqlite3_column_bytes(s, 0) + sqlite3_column_bytes(s, 1) +
		       sqlite3_column_int64(s, 4);
		++rows;
	}
	sqlite3_finalize(s);
	sqlite3_close(db);
	if (rows != expect || sum == 0)
		die("floor read: wrong row count");
	return seconds_since(t0);
}

} // namespace

int main()
{
	const int reps = static_cast<int>(env_long("LEASEBENCH_REPS", 5));
	const long leases = env_long("LEASEBENCH_LEASES", 1000000);
	const long group_changes = 200000, batch = 1000, sync_changes = 2000;
	std::mt19937 rng(12345);
	bench_dir dir;
	const char *only = std::getenv("LEASEBENCH_ONLY");
	if (only && std::string(only) == "reclaim") {
		reclaim_bench(dir.path);
		return 0;
	}
	std::printf("lease store (SQLite %s, files in %s): medians of %d repetitions, store and "
	            "floor alternating in random order\n",
	            sqlite3_libversion(), dir.path.c_str(), reps);
	compare(
	        "group commit", reps, rng,
	        [&] {
		        return store_rate(dir.fresh("store.db"), GWCORE_LEASE_GROUP, group_changes,
		                          batch);
	        },
	        [&] { return floor_rate(dir.fresh("floor.db"), false, group_changes, batch); }, 1.5,
	        100000);
	std::printf(
	        "               (%ld changes in batches of %ld: one flush, one transaction each)\n",
	        group_changes, batch);
	compare(
	        "synchronous", reps, rng,
	        [&] {
		        return store_rate(dir.fresh("store.db"), GWCORE_LEASE_SYNC, sync_changes,
		                          2);
	        },
	        [&] { return floor_rate(dir.fresh("floor.db"), true, sync_changes, 2); }, 1.2, 0);
	std::printf("               (%ld changes, one synced commit each)\n", sync_changes);

	std::string big = dir.fresh("restore.db");
	auto t0 = clock_type::now();
	fill_store(big, leases);
	double fill = seconds_since(t0);
	std::vector<double> r, f;
	for (int i = 0; i < reps; ++i) {
		if (rng() & 1) {
			r.push_back(restore_seconds(big, leases));
			f.push_back(floor_read_seconds(big, leases));
		} else {
			f.push_back(floor_read_seconds(big, leases));
			r.push_back(restore_seconds(big, leases));
		}
	}
	double mr = median(r), mf = median(f);
	std::printf("restore        %ld leases into a /12 pool: %.2f s (%.2f us per lease); floor: "
	            "reading the rows %.2f s (%.2f us per lease); filling took %.1f s\n",
	            leases, mr, mr * 1e6 / static_cast<double>(leases), mf,
	            mf * 1e6 / static_cast<double>(leases), fill);
	std::printf("\n");
	reclaim_bench(dir.path);
	return 0;
}
