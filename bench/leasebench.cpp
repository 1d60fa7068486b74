// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The SQLite lease store at a million leases, beside the leanest programs
// that do the same work without it. Every figure stands beside its
// reference, measured in the same round; the rounds interleave (the order of
// store and reference drawn at random each round) and the medians are
// compared.
//
// The store holds LEASES leases (default 10^6) in one pool of 2^21 members
// (10.0.0.0/11); owners come from a space of twice as many keys. Both sides
// are filled once with the same owners in the same order (not timed); every
// round starts from a copy of the filled files.
//
//   group commit   the store in group mode: CHANGES changes (default 10^6)
//                  of a fixed random sequence, each batch of BATCH (1,000)
//                  half allocations of owners holding nothing (any address)
//                  and half releases of random holders, shuffled, one
//                  gwcore_lease_flush() per batch. Beside it bare SQLite
//                  making the same inserts and deletes in place: the lease
//                  table of the store's schema version 3 (its keys and
//                  CHECKs), prepared statements, WAL, synchronous=FULL, one
//                  transaction per batch, the page size of the store's file
//                  and a page cache that holds its whole file (no cache the
//                  store may choose helps more). Changes per second.
//   synchronous    the store in synchronous mode at LEASES leases:
//                  SYNC_CHANGES changes (default 3,000), each committed and
//                  synced by its call; beside it a pwrite() and fdatasync()
//                  per change of a RECORD-byte record (default 64) appended
//                  to a log in a file of the same folder, written and synced
//                  in advance (as a write-ahead log in use is), and as a
//                  further reference the same appended to a new, growing
//                  file (each sync then also commits the file's size). Time
//                  per change.
//   restore        opening the store as the group round left it and attaching
//                  the pool, until the attach returns and a find of the last
//                  owner allocated succeeds; beside it opening the bare
//                  program's file and SELECTing the same rows into a vector
//                  of records.
//   space          the store's file and write-ahead log after
//                  gwcore_lease_compact(), beside the bare program's file and
//                  log after its changes and a checkpoint (TRUNCATE). A
//                  compaction that fails is printed with the store's message
//                  and misses the goal; the other figures still stand.
//
//   reclaim        ticking a store of a million expired leases empty, slice
//                  by slice, beside bare SQLite deleting the same rows
//                  (reclaim_bench.cpp)
//
// Goals: group commit >= 5x the bare program's changes per second and
// >= 200,000 changes a second; synchronous <= 1.2x the fdatasync loop's time
// per change (the file written in advance); restore <= 2x the SELECT; space <= 2x the bare file.
//
// A store that offers no compaction (gwcore_lease_compact() answers
// GWCORE_LEASE_ENOTSUP) is said to have none; one that does must have
// completed a compaction inside each timed group round, else the round was
// too short to carry the store's own upkeep and the goal counts as missed.
//
// Environment (a smoke run: LEASEBENCH_LEASES=20000 LEASEBENCH_CHANGES=20000
// LEASEBENCH_REPS=1 LEASEBENCH_ONLY=sqlite):
//   LEASEBENCH_DIR            folder of the files (default: the system's
//                             temporary folder)
//   LEASEBENCH_LEASES         leases held (default 1000000, at most 2^21 - 2)
//   LEASEBENCH_CHANGES        the store's changes per group round (default
//                             1000000)
//   LEASEBENCH_BARE_CHANGES   the bare program's changes timed per round
//                             (default CHANGES; its rate is steady, as its
//                             table does not grow); it makes the rest of the
//                             store's after them untimed, so that its file
//                             holds the same leases
//   LEASEBENCH_BARE_CACHE_KIB the bare program's page cache (default its whole
//                             file and a quarter)
//   LEASEBENCH_BATCH          changes per flush and transaction (default 1000)
//   LEASEBENCH_SYNC_CHANGES   changes per synchronous round (default 3000)
//   LEASEBENCH_SYNC_WARMUP    synchronous changes before those, not timed, so
//                             that the store's log is in use (default 1500)
//   LEASEBENCH_SYNC_RECORD    bytes per change of the fdatasync loop (64)
//   LEASEBENCH_REPS           rounds (default 5)
//   LEASEBENCH_ONLY           sqlite (these figures alone) or reclaim (the
//                             reclaim alone, with the variables of
//                             reclaim_bench.cpp)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gwcore/lease.h>

#include "lease_bare_bench.h"
#include "reclaim_bench.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr int pool_prefix_len = 11;
constexpr uint32_t pool_base = 0x0a000000u; // 10.0.0.0
constexpr const char *pool_name = "bench";

[[noreturn]] void die(const std::string &what)
{
	std::fprintf(stderr, "leasebench: %s\n", what.c_str());
	std::exit(1);
}

long env_long(const char *name, long fallback)
{
	const char *v = std::getenv(name);
	if (!v || !*v)
		return fallback;
	char *end = nullptr;
	long n = std::strtol(v, &end, 10);
	if (*end != '\0' || n < 0)
		die(std::string(name) + " must be a number, not \"" + v + "\"");
	return n;
}

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Owner n's key, 20 bytes, written into b: both sides format it alike.
struct owner_key {
	char b[32];
	size_t len;
	explicit owner_key(uint32_t n)
	{
		len = static_cast<size_t>(
		        std::snprintf(b, sizeof(b), "imsi%015lu/5", 262010000000000UL + n));
	}
};

uint64_t file_size(const std::string &f)
{
	std::error_code ec;
	uint64_t n = std::filesystem::file_size(f, ec);
	return ec ? 0 : n;
}

void remove_db(const std::string &f)
{
	for (const char *suffix : {"", "-wal", "-shm"})
		std::filesystem::remove(f + suffix);
}

void copy_db(const std::string &from, const std::string &to)
{
	remove_db(to);
	for (const char *suffix : {"", "-wal"})
		if (std::filesystem::exists(from + suffix))
			std::filesystem::copy_file(from + suffix, to + suffix);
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
	bench_dir(const bench_dir &) = delete;
	bench_dir &operator=(const bench_dir &) = delete;
};

// One change of the sequence both sides make. The bare program needs an
// address for its insert: the sequence carries the one the store's pool
// gives (the head of its free list, which starts in address order and gets
// each released address at its tail), so that both sides insert the same
// rows; the fill checks that the store's addresses are those.
struct change {
	uint32_t owner;
	uint32_t addr; // host order, bare side only
	bool alloc;
};

// The owners filled, in their order, with the bare side's addresses, and
// the changes of every round from that state.
struct workload {
	std::vector<uint32_t> fill_owner, fill_addr;
	std::vector<change> changes;
	uint32_t last_alloc_owner = 0; // held at the end of the sequence
};

// Draws an element of v at random and removes it (order not kept).
uint32_t take_random(std::vector<uint32_t> &v, std::mt19937_64 &rng)
{
	size_t i = std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng);
	uint32_t x = v[i];
	v[i] = v.back();
	v.pop_back();
	return x;
}

workload make_workload(long leases, long nchanges, long batch)
{
	workload w;
	std::mt19937_64 rng(20270104);
	const uint32_t owners = static_cast<uint32_t>(2 * leases);
	const uint32_t members = 1u << (32 - pool_prefix_len);
	std::vector<uint32_t> free_owner(owners), held;
	std::deque<uint32_t> free_addr;
	for (uint32_t i = 0; i < owners; ++i)
		free_owner[i] = i;
	for (uint32_t i = 0; i < members; ++i)
		free_addr.push_back(pool_base + i);
	auto take_addr = [&] {
		uint32_t a = free_addr.front();
		free_addr.pop_front();
		return a;
	};
	// Where each held owner's bare address is: released owners give theirs back.
	std::vector<uint32_t> addr_of(owners, 0);
	for (long i = 0; i < leases; ++i) {
		uint32_t o = take_random(free_owner, rng), a = take_addr();
		w.fill_owner.push_back(o);
		w.fill_addr.push_back(a);
		addr_of[o] = a;
		held.push_back(o);
	}
	w.changes.reserve(static_cast<size_t>(nchanges));
	std::vector<bool> kinds;
	for (long done = 0; done < nchanges;) {
		long n = std::min(batch, nchanges - done);
		kinds.assign(static_cast<size_t>(n), false);
		std::fill(kinds.begin(), kinds.begin() + n / 2, true);
		std::shuffle(kinds.begin(), kinds.end(), rng);
		for (bool alloc : kinds) {
			change c{};
			c.alloc = alloc;
			if (alloc) {
				c.owner = take_random(free_owner, rng);
				c.addr = take_addr();
				addr_of[c.owner] = c.addr;
				held.push_back(c.owner);
				w.last_alloc_owner = c.owner;
			} else {
				c.owner = take_random(held, rng);
				c.addr = addr_of[c.owner];
				free_owner.push_back(c.owner);
				free_addr.push_back(c.addr);
			}
			w.changes.push_back(c);
		}
		done += n;
	}
	// A find after the restore asks for the last owner allocated that still
	// holds its lease at the end.
	std::vector<bool> holds(owners, false);
	for (uint32_t o : held)
		holds[o] = true;
	w.last_alloc_owner = w.fill_owner.back();
	for (auto it = w.changes.rbegin(); it != w.changes.rend(); ++it)
		if (it->alloc && holds[it->owner]) {
			w.last_alloc_owner = it->owner;
			break;
		}
	return w;
}

// ---- The store ----

struct pool_cfg {
	in46_prefix dyn{};
	pool_cfg()
	{
		dyn.addr.len = 4;
		dyn.addr.v4.s_addr = htonl(pool_base);
		dyn.prefixlen = pool_prefix_len;
	}
	gwcore_lease_pool_config c() const
	{
		gwcore_lease_pool_config cfg{};
		cfg.size = sizeof(cfg);
		cfg.name = pool_name;
		cfg.dyn = &dyn;
		return cfg;
	}
};

struct store_handle {
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	store_handle(const std::string &file, int durability)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.create = 1;
		if (gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &o) != 0)
			die(std::string("open: ") + gwcore_lease_errmsg(nullptr));
		pool_cfg p;
		auto c = p.c();
		if (gwcore_lease_attach(store, &c, &pool) != 0)
			die(std::string("attach: ") + gwcore_lease_errmsg(store));
	}
	// Set once a call failed the store: its close then answers the failure.
	bool failed = false;
	~store_handle()
	{
		close();
	}
	// Closes the store now (once); the seconds the close took.
	double close()
	{
		if (!store)
			return 0;
		auto t0 = clock_type::now();
		int rc = gwcore_lease_close(store);
		store = nullptr;
		if (rc != 0 && !failed)
			die("close failed");
		return seconds_since(t0);
	}
	store_handle(const store_handle &) = delete;
	store_handle &operator=(const store_handle &) = delete;
	gwcore_lease_store_stats stats() const
	{
		gwcore_lease_store_stats st{};
		st.size = sizeof(st);
		if (gwcore_lease_get_stats(store, &st) != 0)
			die("stats failed");
		return st;
	}
	// The pool's address checked against the sequence's: both sides then
	// insert the same rows.
	void alloc(uint32_t owner, uint32_t expect_addr)
	{
		static const in46_addr any = [] {
			in46_addr a{};
			a.len = 4;
			return a;
		}();
		owner_key k(owner);
		gwcore_lease l;
		int rc = gwcore_lease_alloc(pool, k.b, k.len, &any, 0, &l);
		if (rc != 0)
			die(std::string("alloc: ") + gwcore_lease_strerror(rc) + ": " +
			    gwcore_lease_errmsg(store));
		if (l.addr.len != 4 || l.addr.v4.s_addr != htonl(expect_addr))
			die("the pool gave an address other than the sequence's: the bare side "
			    "would "
			    "insert other rows");
	}
	void release(uint32_t owner)
	{
		owner_key k(owner);
		int rc = gwcore_lease_release(pool, k.b, k.len, nullptr);
		if (rc != 0)
			die(std::string("release: ") + gwcore_lease_strerror(rc) + ": " +
			    gwcore_lease_errmsg(store));
	}
	void flush()
	{
		int rc = gwcore_lease_flush(store, nullptr);
		if (rc != 0)
			die(std::string("flush: ") + gwcore_lease_strerror(rc) + ": " +
			    gwcore_lease_errmsg(store));
	}
};

void fill_store(const std::string &file, const workload &w, long batch)
{
	store_handle h(file, GWCORE_LEASE_GROUP);
	for (size_t i = 0; i < w.fill_owner.size(); ++i) {
		h.alloc(w.fill_owner[i], w.fill_addr[i]);
		if ((i + 1) % size_t(batch) == 0)
			h.flush();
	}
	h.flush();
}

struct store_group_result {
	double rate;
	uint64_t log_changes, compactions;
	double close_s; // the close after the round (not in the rate)
};

store_group_result store_group(const std::string &file, const workload &w, long n, long batch)
{
	store_handle h(file, GWCORE_LEASE_GROUP);
	uint64_t before = h.stats().compactions;
	auto t0 = clock_type::now();
	for (long i = 0; i < n; ++i) {
		const change &c = w.changes[size_t(i)];
		if (c.alloc)
			h.alloc(c.owner, c.addr);
		else
			h.release(c.owner);
		if ((i + 1) % batch == 0 || i + 1 == n)
			h.flush();
	}
	double s = seconds_since(t0);
	gwcore_lease_store_stats st = h.stats();
	return {double(n) / s, st.log_changes, st.compactions - before, h.close()};
}

// The first `warmup` changes are not timed: the store's write-ahead log is
// new at its open and grows with them (each sync then also commits the
// file's size) until a checkpoint lets SQLite write it again from its start,
// as the log of a store in use is written; the floor's file is written in
// advance for the same reason. The next n changes are timed.
double store_sync(const std::string &file, const workload &w, long warmup, long n)
{
	store_handle h(file, GWCORE_LEASE_SYNC);
	auto t0 = clock_type::now();
	for (long i = 0; i < warmup + n; ++i) {
		if (i == warmup)
			t0 = clock_type::now();
		const change &c = w.changes[size_t(i)];
		if (c.alloc)
			h.alloc(c.owner, c.addr);
		else
			h.release(c.owner);
	}
	return seconds_since(t0) / double(n);
}

struct store_restore_result {
	double seconds;
	int compact_rc;
	std::string compact_error; // a failed compaction: its result and message
	uint64_t file, wal;
};

// Restore timed, then the compaction and the space (not timed).
store_restore_result store_restore(const std::string &file, const workload &w)
{
	auto t0 = clock_type::now();
	store_handle h(file, GWCORE_LEASE_GROUP);
	owner_key k(w.last_alloc_owner);
	gwcore_lease l;
	if (gwcore_lease_find_owner(h.pool, k.b, k.len, &l) != 0)
		die("restore: the last owner allocated has no lease");
	store_restore_result r{};
	r.seconds = seconds_since(t0);
	if (gwcore_lease_unrestored_count(h.pool) != 0)
		die("restore: leases not restored");
	// A failed compaction is reported in the space row (its goal missed),
	// so that the other figures of the run still stand.
	r.compact_rc = gwcore_lease_compact(h.store);
	if (r.compact_rc != 0 && r.compact_rc != GWCORE_LEASE_ENOTSUP) {
		r.compact_error = std::string(gwcore_lease_strerror(r.compact_rc)) + ": " +
		                  gwcore_lease_errmsg(h.store);
		h.failed = true;
	}
	r.file = file_size(file);
	r.wal = file_size(file + "-wal");
	return r;
}

// ---- The bare program ----

struct bare_db {
	sqlite3 *db = nullptr;
	sqlite3_stmt *ins = nullptr, *del = nullptr, *begin = nullptr, *commit = nullptr;
	int64_t seq = 0;
	// page_size > 0: a new file with that page size; cache_kib the page
	// cache's size.
	bare_db(const std::string &file, long page_size, long cache_kib)
	{
		if (sqlite3_open_v2(file.c_str(), &db,
		                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
		                            SQLITE_OPEN_NOMUTEX,
		                    nullptr) != SQLITE_OK)
			die("bare: open " + file);
		if (page_size > 0)
			exec(("PRAGMA page_size=" + std::to_string(page_size)).c_str());
		exec("PRAGMA journal_mode=WAL");
		exec("PRAGMA synchronous=FULL");
		exec(("PRAGMA cache_size=-" + std::to_string(cache_kib)).c_str());
		if (page_size > 0)
			exec(gwbench_lease::bare_schema_sql);
		begin = prepare("BEGIN IMMEDIATE");
		commit = prepare("COMMIT");
		ins = prepare("INSERT INTO leases (pool, owner, addr, is_static, taken_us, seq)"
		              " VALUES (1, ?1, ?2, 0, ?3, ?4)");
		del = prepare("DELETE FROM leases WHERE pool = 1 AND owner = ?1");
		sqlite3_stmt *s = prepare("SELECT coalesce(max(seq), 0) FROM leases");
		if (sqlite3_step(s) != SQLITE_ROW)
			die(std::string("bare: ") + sqlite3_errmsg(db));
		seq = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
	}
	~bare_db()
	{
		for (sqlite3_stmt *s : {ins, del, begin, commit})
			sqlite3_finalize(s);
		if (sqlite3_close(db) != SQLITE_OK)
			die("bare: close");
	}
	bare_db(const bare_db &) = delete;
	bare_db &operator=(const bare_db &) = delete;
	void exec(const char *sql)
	{
		if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
			die(std::string("bare: ") + sqlite3_errmsg(db));
	}
	sqlite3_stmt *prepare(const char *sql)
	{
		sqlite3_stmt *s = nullptr;
		if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
		    SQLITE_OK)
			die(std::string("bare: ") + sqlite3_errmsg(db));
		return s;
	}
	void step(sqlite3_stmt *s)
	{
		if (sqlite3_step(s) != SQLITE_DONE)
			die(std::string("bare step: ") + sqlite3_errmsg(db));
		sqlite3_reset(s);
	}
	void apply(const change &c)
	{
		owner_key k(c.owner);
		if (c.alloc) {
			uint32_t a = htonl(c.addr);
			sqlite3_bind_blob(ins, 1, k.b, int(k.len), SQLITE_STATIC);
			sqlite3_bind_blob(ins, 2, &a, 4, SQLITE_STATIC);
			sqlite3_bind_int64(ins, 3, 1800000000000000LL + seq);
			sqlite3_bind_int64(ins, 4, ++seq);
			step(ins);
		} else {
			sqlite3_bind_blob(del, 1, k.b, int(k.len), SQLITE_STATIC);
			step(del);
			if (sqlite3_changes(db) != 1)
				die("bare: a release deleted no row");
		}
	}
};

// The bare page cache: its whole file and a quarter more, so that no cache
// of the store's choosing could give it an advantage
// (LEASEBENCH_BARE_CACHE_KIB sets another, to see what the cache is worth).
long bare_cache_kib(const std::string &file)
{
	long set = env_long("LEASEBENCH_BARE_CACHE_KIB", 0);
	return set > 0 ? set : std::max<long>(2048, long(file_size(file) / 1024 * 5 / 4));
}

void fill_bare(const std::string &file, const workload &w, long batch, long page_size)
{
	bare_db b(file, page_size, 1L << 20);
	b.step(b.begin);
	for (size_t i = 0; i < w.fill_owner.size(); ++i) {
		b.apply(change{w.fill_owner[i], w.fill_addr[i], true});
		if ((i + 1) % size_t(batch) == 0)
			b.step(b.commit), b.step(b.begin);
	}
	b.step(b.commit);
	b.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

struct bare_group_result {
	double rate;
	uint64_t file, wal;
};

// The first n changes timed, the rest of the store's (total) after them,
// untimed, so that the file holds the same leases as the store's.
bare_group_result bare_group(const std::string &file, const workload &w, long n, long total,
                             long batch)
{
	bare_db b(file, 0, bare_cache_kib(file));
	// Warm the cache as a long-running program's would be: the store's pool
	// and indexes are in memory from its attach on.
	b.exec("SELECT count(*) FROM leases WHERE +owner IS NOT NULL");
	b.exec("SELECT count(*) FROM leases INDEXED BY sqlite_autoindex_leases_2");
	auto t0 = clock_type::now();
	for (long i = 0; i < n;) {
		b.step(b.begin);
		for (long end = std::min(n, i + batch); i < end; ++i)
			b.apply(w.changes[size_t(i)]);
		b.step(b.commit);
	}
	double s = seconds_since(t0);
	for (long i = n; i < total;) {
		b.step(b.begin);
		for (long end = std::min(total, i + batch); i < end; ++i)
			b.apply(w.changes[size_t(i)]);
		b.step(b.commit);
	}
	b.exec("PRAGMA wal_checkpoint(TRUNCATE)");
	return {double(n) / s, file_size(file), file_size(file + "-wal")};
}

// A lease as read back: its owner in one arena, the rest in the record.
struct bare_record {
	uint32_t owner_off;
	uint8_t owner_len, addr_len, is_static, held;
	uint8_t addr[16];
	int64_t taken_us, seq, expires_us;
};

double bare_select(const std::string &file, size_t expect)
{
	auto t0 = clock_type::now();
	sqlite3 *db = nullptr;
	if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
	                    nullptr) != SQLITE_OK)
		die("bare select: open");
	sqlite3_stmt *s = nullptr;
	if (sqlite3_prepare_v2(db,
	                       "SELECT owner, addr, is_static, taken_us, seq, expires_us, held"
	                       " FROM leases WHERE pool = 1",
	                       -1, &s, nullptr) != SQLITE_OK)
		die(std::string("bare select: ") + sqlite3_errmsg(db));
	std::vector<bare_record> rows;
	std::vector<uint8_t> owners;
	while (sqlite3_step(s) == SQLITE_ROW) {
		bare_record r{};
		r.owner_off = uint32_t(owners.size());
		r.owner_len = uint8_t(sqlite3_column_bytes(s, 0));
		auto *o = static_cast<const uint8_t *>(sqlite3_column_blob(s, 0));
		owners.insert(owners.end(), o, o + r.owner_len);
		r.addr_len = uint8_t(std::min(16, sqlite3_column_bytes(s, 1)));
		std::memcpy(r.addr, sqlite3_column_blob(s, 1), r.addr_len);
		r.is_static = uint8_t(sqlite3_column_int(s, 2));
		r.taken_us = sqlite3_column_int64(s, 3);
		r.seq = sqlite3_column_int64(s, 4);
		r.expires_us = sqlite3_column_int64(s, 5);
		r.held = uint8_t(sqlite3_column_int(s, 6));
		rows.push_back(r);
	}
	double t = seconds_since(t0);
	sqlite3_finalize(s);
	sqlite3_close(db);
	if (rows.size() != expect)
		die("bare select: " + std::to_string(rows.size()) + " rows, not " +
		    std::to_string(expect));
	return t;
}

// The floor of a synchronous change: a record appended and made durable.
// Appended to a growing file, each fdatasync() also commits the file's new
// size; a log that is written again from its start (as SQLite's
// write-ahead log is after a checkpoint) needs no such commit, so the floor
// the goal is judged by appends into a file written and synced in advance
// (not timed): only the record's own data is synced.
double fdatasync_loop(const std::string &file, long n, long record, bool preallocated)
{
	remove_db(file);
	int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		die("fdatasync loop: open " + file);
	std::vector<char> rec(size_t(record), 'x');
	if (preallocated) {
		std::vector<char> all(size_t(record) * size_t(n), 'p');
		if (::write(fd, all.data(), all.size()) != ssize_t(all.size()) || ::fsync(fd) != 0)
			die("fdatasync loop: writing the file in advance");
	}
	auto t0 = clock_type::now();
	for (long i = 0; i < n; ++i) {
		std::memcpy(rec.data(), &i, std::min(sizeof(i), rec.size()));
		if (::pwrite(fd, rec.data(), rec.size(), off_t(i) * record) !=
		            ssize_t(rec.size()) ||
		    ::fdatasync(fd) != 0)
			die("fdatasync loop: write");
	}
	double t = seconds_since(t0) / double(n);
	::close(fd);
	std::filesystem::remove(file);
	return t;
}

// ---- The report ----

std::string range_text(const std::vector<double> &v)
{
	char b[96];
	std::snprintf(b, sizeof(b), "%.2fx [%.2f, %.2f]", median(v),
	              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
	return b;
}

std::string machine_text()
{
	std::string cpu = "unknown";
	std::ifstream in("/proc/cpuinfo");
	for (std::string line; std::getline(in, line);)
		if (line.rfind("model name", 0) == 0) {
			cpu = line.substr(line.find(':') + 2);
			break;
		}
	std::string load;
	std::ifstream la("/proc/loadavg");
	std::getline(la, load);
	return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (" + cpu +
	       "), load average " +
	       load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

// The file system of folder: the mount that holds it, from /proc/mounts.
std::string filesystem_text(const std::string &folder)
{
	std::string real = std::filesystem::canonical(folder).string(), best_dir, best;
	std::ifstream in("/proc/mounts");
	std::string dev, dir, type, rest;
	while (in >> dev >> dir >> type && std::getline(in, rest)) {
		bool under = real == dir || dir == "/" ||
		             (real.rfind(dir, 0) == 0 && real.size() > dir.size() &&
		              real[dir.size()] == '/');
		if (under && dir.size() >= best_dir.size())
			best_dir = dir, best = type + " on " + dev + " (mounted at " + dir + ")";
	}
	return best.empty() ? "unknown" : best;
}

int goals_missed = 0;

const char *verdict(bool met)
{
	goals_missed += met ? 0 : 1;
	return met ? "met" : "MISSED";
}

int sqlite_bench(const std::string &folder)
{
	const long leases = env_long("LEASEBENCH_LEASES", 1000000);
	const long changes = env_long("LEASEBENCH_CHANGES", 1000000);
	const long bare_changes = env_long("LEASEBENCH_BARE_CHANGES", changes);
	const long batch = env_long("LEASEBENCH_BATCH", 1000);
	const long sync_changes = env_long("LEASEBENCH_SYNC_CHANGES", 3000);
	const long sync_warmup = env_long("LEASEBENCH_SYNC_WARMUP", 1500);
	const long record = env_long("LEASEBENCH_SYNC_RECORD", 64);
	const int reps = int(env_long("LEASEBENCH_REPS", 5));
	if (leases < 1 || leases > (1L << (32 - pool_prefix_len)) - 2)
		die("LEASEBENCH_LEASES must be 1 to 2^21 - 2");
	if (changes < 1 || bare_changes < 1 || bare_changes > changes || batch < 1 ||
	    sync_changes < 1 || sync_warmup < 0 || sync_warmup + sync_changes > changes ||
	    record < 1 || reps < 1)
		die("LEASEBENCH_CHANGES, _BATCH, _SYNC_CHANGES, _SYNC_RECORD and _REPS must be 1 "
		    "or "
		    "more, _BARE_CHANGES and _SYNC_CHANGES at most _CHANGES");

	const std::string store_tpl = folder + "/store-filled.db",
	                  bare_tpl = folder + "/bare-filled.db";
	const std::string store_db = folder + "/store.db", bare_file = folder + "/bare.db";
	const std::string sync_file = folder + "/fdatasync.dat";

	std::printf("SQLite lease store at %ld leases (SQLite %s)\n", leases, sqlite3_libversion());
	std::printf("  machine: %s\n", machine_text().c_str());
	std::printf("  files: %s, on %s\n", folder.c_str(), filesystem_text(folder).c_str());
	std::fflush(stdout);

	auto t0 = clock_type::now();
	workload w = make_workload(leases, changes, batch);
	double made = seconds_since(t0);
	t0 = clock_type::now();
	fill_store(store_tpl, w, batch);
	double store_fill = seconds_since(t0);
	const long page_size = gwbench_lease::page_size_of(store_tpl);
	if (page_size <= 0)
		die("cannot read the store's page size");
	t0 = clock_type::now();
	fill_bare(bare_tpl, w, batch, page_size);
	double bare_fill = seconds_since(t0);
	std::printf("  %ld leases held in one pool of 2^%d members (10.0.0.0/%d), %ld owners; "
	            "sequence made in %.1f s, store filled in %.1f s, bare file in %.1f s (not "
	            "timed)\n",
	            leases, 32 - pool_prefix_len, pool_prefix_len, 2 * leases, made, store_fill,
	            bare_fill);
	std::printf("  bare program: the store's lease table (version 3), page size %ld (the "
	            "store's file), page cache %ld KiB, WAL, "
	            "synchronous=FULL, prepared INSERT and DELETE\n",
	            page_size, bare_cache_kib(bare_tpl));
	std::printf("  %d rounds; each round the store and the reference in a random order, "
	            "each from a copy of its filled files\n",
	            reps);
	std::fflush(stdout);

	std::mt19937 order(12345);
	std::vector<double> g_store, g_bare, g_ratio, s_store, s_bare, s_ratio, s_grow,
	        s_grow_ratio, r_store, r_bare, r_ratio, sp_ratio;
	int compact_rc = 0;
	std::string compact_error;
	bool missing_compaction = false;
	store_group_result last_g{};
	store_restore_result last_r{};
	bare_group_result last_b{};
	for (int round = 0; round < reps; ++round) {
		bool store_first = order() & 1;
		store_group_result g{};
		store_restore_result r{};
		bare_group_result b{};
		double bs = 0;
		for (int side = 0; side < 2; ++side) {
			if ((side == 0) == store_first) {
				copy_db(store_tpl, store_db);
				g = store_group(store_db, w, changes, batch);
				r = store_restore(store_db, w);
			} else {
				copy_db(bare_tpl, bare_file);
				b = bare_group(bare_file, w, bare_changes, changes, batch);
				bs = bare_select(bare_file, size_t(leases));
			}
		}
		compact_rc = r.compact_rc;
		if (compact_error.empty())
			compact_error = r.compact_error;
		if (r.compact_rc == 0 && g.compactions == 0)
			missing_compaction = true;
		g_store.push_back(g.rate), g_bare.push_back(b.rate);
		g_ratio.push_back(g.rate / b.rate);
		r_store.push_back(r.seconds), r_bare.push_back(bs);
		r_ratio.push_back(r.seconds / bs);
		sp_ratio.push_back(double(r.file + r.wal) / double(b.file + b.wal));

		// The store and both loops in an order drawn at random.
		std::array<int, 3> sync_order{0, 1, 2};
		std::shuffle(sync_order.begin(), sync_order.end(), order);
		double ss = 0, sb = 0, sg = 0;
		for (int side : sync_order) {
			if (side == 0) {
				copy_db(store_tpl, store_db);
				ss = store_sync(store_db, w, sync_warmup, sync_changes);
			} else if (side == 1) {
				sb = fdatasync_loop(sync_file, sync_changes, record, true);
			} else {
				sg = fdatasync_loop(sync_file, sync_changes, record, false);
			}
		}
		s_store.push_back(ss), s_bare.push_back(sb), s_ratio.push_back(ss / sb);
		s_grow.push_back(sg), s_grow_ratio.push_back(ss / sg);
		const char *sync_names[] = {"store", "fdatasync", "growing"};
		std::printf("  round %d (%s first; synchronous: %s, %s, %s): group %.0f / %.0f "
		            "changes/s (%.2fx), log_changes %llu, compactions %llu, close %.2f s "
		            "(not in the rate); synchronous "
		            "%.0f / %.0f us (%.2fx), growing file %.0f us; restore %.3f / %.3f s "
		            "(%.2fx); space %.1f / %.1f "
		            "MiB (%.2fx)\n",
		            round + 1, store_first ? "store" : "bare", sync_names[sync_order[0]],
		            sync_names[sync_order[1]], sync_names[sync_order[2]], g.rate, b.rate,
		            g_ratio.back(), (unsigned long long)g.log_changes,
		            (unsigned long long)g.compactions, g.close_s, ss * 1e6, sb * 1e6,
		            s_ratio.back(), sg * 1e6, r.seconds, bs, r_ratio.back(),
		            double(r.file + r.wal) / 1048576.0, double(b.file + b.wal) / 1048576.0,
		            sp_ratio.back());
		std::fflush(stdout);
		last_g = g, last_r = r, last_b = b;
	}
	remove_db(store_db), remove_db(bare_file), remove_db(store_tpl), remove_db(bare_tpl);

	std::printf("  medians of %d rounds, store / reference, the ratio the median of the "
	            "rounds' [lowest, highest]:\n",
	            reps);
	const double gr = median(g_ratio), gs = median(g_store);
	std::printf("  group commit   %10.0f / %10.0f changes/s  %s  (goal >= 5x: %s; >= 200000 "
	            "changes/s: %s)%s\n",
	            gs, median(g_bare), range_text(g_ratio).c_str(),
	            verdict(gr >= 5 && !missing_compaction), verdict(gs >= 200000),
	            missing_compaction ? " (a round held no compaction: too short to count)" : "");
	std::printf("                 %ld leases held, batches of %ld changes (one flush, one "
	            "transaction), the store %ld changes a round, the bare program %ld of them "
	            "timed\n",
	            leases, batch, changes, bare_changes);
	if (compact_rc == GWCORE_LEASE_ENOTSUP)
		std::printf("                 the store offers no compaction "
		            "(gwcore_lease_compact(): GWCORE_LEASE_ENOTSUP); log_changes %llu, "
		            "compactions %llu\n",
		            (unsigned long long)last_g.log_changes,
		            (unsigned long long)last_g.compactions);
	else
		std::printf("                 at the end of the last round: log_changes %llu, "
		            "compactions in the round %llu\n",
		            (unsigned long long)last_g.log_changes,
		            (unsigned long long)last_g.compactions);
	const double sr = median(s_ratio);
	std::printf("  synchronous    %10.1f / %10.1f us a change  %s  (goal <= 1.2x: %s)\n",
	            median(s_store) * 1e6, median(s_bare) * 1e6, range_text(s_ratio).c_str(),
	            verdict(sr <= 1.2));
	std::printf("                 %ld changes at %ld leases, each synced, after %ld not "
	            "timed (the store's write-ahead log in use); reference: a "
	            "record of %ld bytes appended by pwrite() and fdatasync() per change, in a "
	            "file beside the store's written and synced in advance\n",
	            sync_changes, leases, sync_warmup, record);
	std::printf("    growing file %10.1f us a change, store / it %s (reference: the same "
	            "records appended to a new file, each fdatasync() also committing its size)\n",
	            median(s_grow) * 1e6, range_text(s_grow_ratio).c_str());
	const double rr = median(r_ratio);
	std::printf("  restore        %10.3f / %10.3f s           %s  (goal <= 2x: %s)\n",
	            median(r_store), median(r_bare), range_text(r_ratio).c_str(), verdict(rr <= 2));
	std::printf("                 open and attach of %ld leases until a find of the last "
	            "owner succeeds, the file as the group round left it; reference: open and "
	            "SELECT of the bare file's rows into a vector\n",
	            leases);
	const double spr = median(sp_ratio);
	std::printf("  space          %10.1f / %10.1f MiB         %s  (goal <= 2x: %s)\n",
	            double(last_r.file + last_r.wal) / 1048576.0,
	            double(last_b.file + last_b.wal) / 1048576.0, range_text(sp_ratio).c_str(),
	            verdict(spr <= 2 && compact_error.empty()));
	std::printf("                 the store's file %.1f MiB and log %.1f MiB after %s; the "
	            "bare file %.1f MiB and log %.1f MiB after its changes and a checkpoint\n",
	            double(last_r.file) / 1048576.0, double(last_r.wal) / 1048576.0,
	            compact_rc == 0                      ? "gwcore_lease_compact()"
	            : compact_rc == GWCORE_LEASE_ENOTSUP ? "its round (no compaction)"
	                                                 : "a failed gwcore_lease_compact()",
	            double(last_b.file) / 1048576.0, double(last_b.wal) / 1048576.0);
	if (!compact_error.empty())
		std::printf("                 gwcore_lease_compact() failed: %s\n",
		            compact_error.c_str());
	std::printf("  %s\n", goals_missed == 0
	                              ? "every goal met"
	                              : (std::to_string(goals_missed) + " goals MISSED").c_str());
	std::fflush(stdout);
	return 0;
}

} // namespace

int main()
{
	// Static, so that the exit of a failed run (die()) removes the folder
	// and its files of a hundred megabytes too.
	static bench_dir dir;
	const char *only = std::getenv("LEASEBENCH_ONLY");
	std::string what = only ? only : "";
	if (!what.empty() && what != "sqlite" && what != "reclaim")
		die("LEASEBENCH_ONLY must be sqlite or reclaim");
	if (what != "reclaim")
		sqlite_bench(dir.path);
	if (what != "sqlite") {
		std::printf("\n");
		reclaim_bench(dir.path);
	}
	return 0;
}
