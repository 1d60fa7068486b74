// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store through its C API: opening and refusing, allocation and
// release with their records, restore, unrestorable leases, group commit,
// storage failures.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "log_capture.h"
#include "pool_check.h"
#include "sqlite_fault.h"

namespace
{

class LeaseStore : public ::testing::Test
{
      protected:
	// Declared before path and uri, whose initialisers use it: members are initialised in the
	// order they are declared.
	TempDir dir;
	std::string path = dir.file("leases.db");
	std::string uri = "sqlite:" + path;
	gwcore_lease_store *store = nullptr;
	gwcore_lease_pool *pool = nullptr;
	PoolConfig cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");

	// Runs after a failed assertion too. Tests that close the store themselves set it to null
	// first, so this never sees a handle already closed.
	void TearDown() override
	{
		gwcore_lease_close(store);
	}

	void open(int durability = GWCORE_LEASE_SYNC, uint32_t interval_ms = 0)
	{
		gwcore_lease_options o;
		gwcore_lease_options_init(&o);
		o.durability = durability;
		o.interval_ms = interval_ms;
		o.create = 1;
		ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0)
		        << gwcore_lease_errmsg(nullptr);
		auto c = cfg.c();
		ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0) << gwcore_lease_errmsg(store);
	}

	void reopen(int durability = GWCORE_LEASE_SYNC)
	{
		// The close has to come first, as the same file refuses a second writer. The old pool
		// pointer is of no use afterwards; open() replaces it.
		ASSERT_EQ(gwcore_lease_close(store), 0);
		store = nullptr;
		open(durability);
	}

	// The address text of owner's new lease, or "rc N".
	std::string alloc(const std::string &owner, const std::string &req = "0.0.0.0",
	                  int wantstatic = 0)
	{
		gwcore_lease l;
		in46_addr a = addr_of(req);
		int rc = gwcore_lease_alloc(pool, owner.data(), owner.size(), &a, wantstatic, &l);
		return rc == 0 ? text_of(l.addr) : "rc " + std::to_string(rc);
	}

	int release(const std::string &owner)
	{
		return gwcore_lease_release(pool, owner.data(), owner.size(), nullptr);
	}

	// The lease owner holds in memory as "ADDRESS seq N", or "rc N".
	std::string held(const std::string &owner)
	{
		gwcore_lease l;
		int rc = gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l);
		return rc == 0 ? text_of(l.addr) + " seq " + std::to_string(l.seq)
		               : "rc " + std::to_string(rc);
	}

	// The pool's member of address addr: "free", "dynamic" or "static" in
	// use, or "none".
	std::string member(const std::string &addr)
	{
		ippool_member *m = nullptr;
		in46_addr a = addr_of(addr);
		auto *p = const_cast<ippool *>(gwcore_lease_ippool(pool));
		if (ippool_getip(p, &m, &a) != 0 || !m)
			return "none";
		return m->inuse == 0 ? "free" : m->inuse == 2 ? "static" : "dynamic";
	}

	void remove_store()
	{
		for (const char *suffix : {"", "-wal", "-shm"})
			std::filesystem::remove(path + suffix);
	}
};

// A second client of the store's file, through the SQLite library as the
// `sqlite3` shell or a backup would use it (it knows nothing of the store's
// flock).
struct ForeignClient {
	sqlite3 *db = nullptr;
	explicit ForeignClient(const std::string &file)
	{
		if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
			throw std::runtime_error("opening " + file);
	}
	~ForeignClient()
	{
		sqlite3_close_v2(db);
	}
	// The SQLite result of sql.
	int exec(const std::string &sql)
	{
		return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
	}
};

// Another client holding the database's write lock (BEGIN IMMEDIATE): a
// connection of this process, or the sqlite3 shell in a process of its own
// (whose lock is a POSIX lock of another process). lock() and unlock()
// return once the lock is held or gone, as a probe connection finds.
class LockHolder
{
      public:
	virtual ~LockHolder() = default;
	virtual void lock() = 0;
	virtual void unlock() = 0;
};

class ConnectionHolder final : public LockHolder
{
      public:
	explicit ConnectionHolder(const std::string &file) : client_(file)
	{
	}
	void lock() override
	{
		if (client_.exec("BEGIN IMMEDIATE") != SQLITE_OK)
			throw std::runtime_error("BEGIN IMMEDIATE refused");
	}
	void unlock() override
	{
		if (client_.exec("ROLLBACK") != SQLITE_OK)
			throw std::runtime_error("ROLLBACK refused");
	}

      private:
	ForeignClient client_;
};

class ShellHolder final : public LockHolder
{
      public:
	explicit ShellHolder(const std::string &file) : probe_(file)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe");
		pid_ = fork();
		if (pid_ == 0) {
			dup2(fds[0], STDIN_FILENO);
			int null = ::open("/dev/null", O_WRONLY);
			dup2(null, STDOUT_FILENO);
			execlp("sqlite3", "sqlite3", file.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
		close(fds[0]);
		in_ = fds[1];
		if (pid_ < 0)
			throw std::runtime_error("fork");
	}
	~ShellHolder() override
	{
		close(in_);
		int status = 0;
		waitpid(pid_, &status, 0);
	}
	void lock() override
	{
		say("BEGIN IMMEDIATE;\n");
		wait_until(true);
	}
	void unlock() override
	{
		say("ROLLBACK;\n");
		wait_until(false);
	}

      private:
	void say(const std::string &text)
	{
		if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
			throw std::runtime_error("the sqlite3 shell is gone");
	}
	// Probe without waiting until the lock is held (or gone), for 5 s at most.
	void wait_until(bool held)
	{
		sqlite3_busy_timeout(probe_.db, 0);
		for (int i = 0; i < 500; ++i) {
			int rc = probe_.exec("BEGIN IMMEDIATE");
			if (rc == SQLITE_OK)
				probe_.exec("ROLLBACK");
			if ((rc == SQLITE_BUSY) == held)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		throw std::runtime_error(held ? "the sqlite3 shell took no lock"
		                              : "the sqlite3 shell kept its lock");
	}
	ForeignClient probe_;
	pid_t pid_ = -1;
	int in_ = -1;
};

long ms_since(std::chrono::steady_clock::time_point t0)
{
	return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
	                                 std::chrono::steady_clock::now() - t0)
	                                 .count());
}

// Opening: every bad store is refused with its own result, and nothing is
// created where nothing was.
TEST_F(LeaseStore, OpenRefusals)
{
	std::string plain = dir.file("plain.txt");
	std::ofstream(plain) << "this is a text file, not a database\n";
	std::string notdir = dir.file("afile");
	std::ofstream(notdir) << "x";
	struct Case {
		std::string uri;
		int rc;
		const char *why;
	} cases[] = {
	        {"file:" + path, GWCORE_LEASE_EURI, "unknown scheme"},
	        {path, GWCORE_LEASE_EURI, "no scheme"},
	        {"sqlite:", GWCORE_LEASE_EURI, "no path"},
	        {"postgresql://localhost:1/db", GWCORE_LEASE_EOPEN, "no PostgreSQL server there"},
	        {"sqlite:" + dir.file("missing/dir/x.db"), GWCORE_LEASE_EOPEN, "missing folder"},
	        {"sqlite:" + notdir + "/x.db", GWCORE_LEASE_EOPEN, "a file as the folder"},
	        {"sqlite:" + dir.file(""), GWCORE_LEASE_EOPEN, "a folder as the file"},
	        {"sqlite:" + plain, GWCORE_LEASE_EFORMAT, "a text file"},
	};
	for (const Case &c : cases) {
		gwcore_lease_store *s = reinterpret_cast<gwcore_lease_store *>(&cases);
		EXPECT_EQ(gwcore_lease_open(&s, c.uri.c_str(), nullptr), c.rc) << c.why;
		EXPECT_EQ(s, nullptr) << c.why;
		EXPECT_STRNE(gwcore_lease_errmsg(nullptr), "") << c.why;
	}
	EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
	std::ifstream in(plain);
	std::string line;
	std::getline(in, line);
	EXPECT_EQ(line, "this is a text file, not a database") << "a refused file is changed";

	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.create = 0;
	gwcore_lease_store *s = nullptr;
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EOPEN);
	EXPECT_FALSE(std::filesystem::exists(path)) << "created without create";
	o.durability = 7;
	o.create = 1;
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EINVAL);
	o.durability = GWCORE_LEASE_SYNC;
	o.size = 4;
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_open(nullptr, uri.c_str(), nullptr), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_open(&s, nullptr, nullptr), GWCORE_LEASE_EINVAL);
}

// Files that are SQLite databases but not lease stores, or damaged ones.
TEST_F(LeaseStore, ForeignAndDamagedFiles)
{
	auto sql = [](const std::string &file, const char *text) {
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
		ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << text;
		sqlite3_close(db);
	};
	std::string other = dir.file("other.db");
	sql(other, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
	gwcore_lease_store *s = nullptr;
	EXPECT_EQ(gwcore_lease_open(&s, ("sqlite:" + other).c_str(), nullptr),
	          GWCORE_LEASE_EFORMAT);
	EXPECT_NE(std::string(gwcore_lease_errmsg(nullptr)).find("another application"),
	          std::string::npos);

	// A store of a newer schema version.
	open();
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	gwcore_lease_close(store);
	store = nullptr;
	int version = 0;
	{
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
		sqlite3_exec(
		        db, "PRAGMA user_version",
		        [](void *v, int, char **col, char **) {
			        *static_cast<int *>(v) = std::atoi(col[0]);
			        return 0;
		        },
		        &version, nullptr);
		sqlite3_close(db);
	}
	ASSERT_GE(version, 1);
	sql(path, "PRAGMA user_version = 99;");
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), nullptr), GWCORE_LEASE_EFORMAT);
	EXPECT_NE(std::string(gwcore_lease_errmsg(nullptr)).find("schema version 99"),
	          std::string::npos);
	sql(path, ("PRAGMA user_version = " + std::to_string(version) + ";").c_str());

	// Enough leases for several pages, then a page of the lease table
	// overwritten: refused at open, not read as fewer leases.
	open();
	for (int i = 1; i < 200; ++i)
		alloc("owner-with-a-long-key-" + std::to_string(i), "0.0.0.0");
	gwcore_lease_close(store);
	store = nullptr;
	{
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
		sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
		sqlite3_close(db);
	}
	auto size = std::filesystem::file_size(path);
	ASSERT_GE(size, 4 * 4096u);
	int fd = ::open(path.c_str(), O_WRONLY);
	std::vector<char> junk(4096, '\x5a');
	ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(size - 4096)), 4096);
	close(fd);
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), nullptr), GWCORE_LEASE_EFORMAT)
	        << gwcore_lease_errmsg(nullptr);
	EXPECT_EQ(s, nullptr);
}

TEST_F(LeaseStore, OneWriterAtATime)
{
	open();
	gwcore_lease_store *second = nullptr;
	EXPECT_EQ(gwcore_lease_open(&second, uri.c_str(), nullptr), GWCORE_LEASE_EBUSY);
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.read_only = 1;
	ASSERT_EQ(gwcore_lease_open(&second, uri.c_str(), &o), 0) << "a reader is let in";
	// Written after the reader was opened, so the next check shows that an open reader follows
	// later commits and is not stuck at the state it started from.
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	EXPECT_EQ(stored_leases(second).size(), 1u) << "the reader sees committed leases";
	auto c = cfg.c();
	gwcore_lease_pool *p2 = nullptr;
	EXPECT_EQ(gwcore_lease_attach(second, &c, &p2), GWCORE_LEASE_EINVAL) << "read-only attach";
	gwcore_lease_close(second);
}

// Allocation, idempotent retries, release, lookups; bad owners and requests
// change nothing.
TEST_F(LeaseStore, AllocReleaseFind)
{
	open();
	EXPECT_EQ(alloc("imsi1/5"), "10.0.0.0");
	EXPECT_EQ(alloc("imsi2/5"), "10.0.0.1");
	EXPECT_EQ(alloc("imsi1/5"), "10.0.0.0") << "a retry gets the lease held";
	EXPECT_EQ(alloc("imsi1/5", "10.0.0.9"), "10.0.0.0") << "whatever it asks";
	// Four calls so far but two changes: the sequence number counts changes to the store, not
	// requests.
	EXPECT_EQ(gwcore_lease_last_seq(store), 2u) << "a retry is no change";
	EXPECT_EQ(alloc("s1", "10.1.0.3", 1), "10.1.0.3");
	EXPECT_EQ(alloc("s2", "10.1.0.3", 1), "rc -204") << "static address in use";
	EXPECT_EQ(alloc("s2", "10.2.0.3", 1), "rc -1") << "static out of range";

	gwcore_lease l;
	in46_addr a = addr_of("10.1.0.3");
	ASSERT_EQ(gwcore_lease_find_addr(pool, &a, &l), 0);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(l.owner), l.owner_len), "s1");
	EXPECT_EQ(l.is_static, 1);
	// The lease carries the number of the change that made it: two dynamic leases came before it,
	// and the two refused requests after it took no number.
	EXPECT_EQ(l.seq, 3u);
	EXPECT_STREQ(l.pool, "pool0");
	a = addr_of("10.0.0.77");
	EXPECT_EQ(gwcore_lease_find_addr(pool, &a, &l), GWCORE_LEASE_ENOENT) << "a free member";
	ASSERT_EQ(gwcore_lease_find_owner(pool, "imsi2/5", 7, &l), 0);
	EXPECT_EQ(text_of(l.addr), "10.0.0.1");
	EXPECT_EQ(l.is_static, 0);

	EXPECT_EQ(release("imsi1/5"), 0);
	EXPECT_EQ(release("imsi1/5"), GWCORE_LEASE_ENOENT);
	// A release is a change as well, so 3 becomes 4; the second release found nothing and added
	// none.
	EXPECT_EQ(gwcore_lease_last_seq(store), 4u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 4u) << "synchronous: durable at return";

	// Owner keys: 1..GWCORE_LEASE_OWNER_MAX bytes, any bytes.
	std::string longest(GWCORE_LEASE_OWNER_MAX, '\xff');
	std::string too_long(GWCORE_LEASE_OWNER_MAX + 1, 'k');
	in46_addr any = addr_of("0.0.0.0");
	EXPECT_EQ(gwcore_lease_alloc(pool, longest.data(), longest.size(), &any, 0, &l), 0);
	EXPECT_EQ(l.owner_len, longest.size());
	EXPECT_EQ(gwcore_lease_alloc(pool, too_long.data(), too_long.size(), &any, 0, &l),
	          GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_alloc(pool, "", 0, &any, 0, &l), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_alloc(pool, nullptr, 3, &any, 0, &l), GWCORE_LEASE_EINVAL);
	in46_addr v6 = addr_of("2001:db8::1");
	EXPECT_EQ(gwcore_lease_alloc(pool, "v6", 2, &v6, 0, &l), -220)
	        << "request of the other family: refused by the pool";
	EXPECT_EQ(gwcore_lease_alloc(pool, "v6", 2, &v6, 1, &l), -1)
	        << "static request of the other family: out of range";
	// The same address with its length set to 8 is an invalid argument, found before the pool is
	// asked; at full length it was the pool that refused it, with -220.
	in46_addr bad = v6;
	bad.len = 8;
	EXPECT_EQ(gwcore_lease_alloc(pool, "v6", 2, &bad, 0, &l), GWCORE_LEASE_EINVAL);
	EXPECT_EQ(gwcore_lease_release(pool, too_long.data(), too_long.size(), nullptr),
	          GWCORE_LEASE_EINVAL);
	// Only the longest owner got a lease since the count stood at 4.
	uint64_t seq = gwcore_lease_last_seq(store);
	EXPECT_EQ(seq, 5u) << "refusals are no changes";
	EXPECT_EQ(pool_agrees(store, pool), "");
}

TEST_F(LeaseStore, ExhaustionAndReuse)
{
	// A /30 has four addresses and no flag skips the first, so four owners fill it and the fifth
	// gets -211.
	cfg = PoolConfig::of("10.0.0.0/30");
	open();
	EXPECT_EQ(alloc("a"), "10.0.0.0");
	EXPECT_EQ(alloc("b"), "10.0.0.1");
	EXPECT_EQ(alloc("c"), "10.0.0.2");
	EXPECT_EQ(alloc("d"), "10.0.0.3");
	EXPECT_EQ(alloc("e"), "rc -211");
	EXPECT_EQ(release("b"), 0);
	EXPECT_EQ(alloc("e"), "10.0.0.1");
	reopen();
	EXPECT_EQ(alloc("f"), "rc -211") << "restored leases fill the pool again";
	// The pool is full, but e already holds this address, so the call is a retry and takes nothing
	// new.
	EXPECT_EQ(alloc("e"), "10.0.0.1");
	EXPECT_EQ(pool_agrees(store, pool), "");
}

// Restore: every owner has its address again, static and dynamic, IPv4 and
// IPv6, and the sequence numbers go on.
TEST_F(LeaseStore, RestoreTakesEveryLeaseAgain)
{
	// One case for each address family, each mixing free choice, a dynamic wish and a static
	// lease, so that all three ways into the pool are restored.
	struct Case {
		PoolConfig cfg;
		std::vector<std::pair<std::string, int>> requests; // address, wantstatic
	} cases[] = {
	        {PoolConfig::of("10.0.0.0/24", "10.1.0.0/28", IPPOOL_SKIP_NETWORK),
	         {{"0.0.0.0", 0}, {"10.0.0.77", 0}, {"10.1.0.5", 1}, {"0.0.0.0", 0}}},
	        {PoolConfig::of("2001:db8::/56", "2001:db8:1::/120"),
	         {{"::", 0}, {"2001:db8:0:42::9", 0}, {"2001:db8:1::17", 1}, {"::", 0}}},
	};
	for (Case &c : cases) {
		cfg = c.cfg;
		// Each case begins with no file: the pool of the case before has the same name but another
		// family, and its leases would be in the way.
		std::filesystem::remove(path);
		open();
		std::map<std::string, std::string> before;
		int n = 0;
		for (auto &[req, st] : c.requests) {
			std::string owner = "o" + std::to_string(n++);
			before[owner] = alloc(owner, req, st);
			// An address never begins with rc, so this stops on a refused request before its text
			// is taken for an address.
			ASSERT_EQ(before[owner].rfind("rc", 0), std::string::npos) << before[owner];
		}
		// Four allocations and this release make 5 changes, while the highest number on a
		// remaining lease is 4. The count after reopening can be right only if it is stored apart
		// from the leases.
		ASSERT_EQ(release("o0"), 0);
		before.erase("o0");
		uint64_t seq = gwcore_lease_last_seq(store);
		reopen();
		EXPECT_EQ(gwcore_lease_last_seq(store), seq);
		EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
		for (auto &[owner, a] : before) {
			gwcore_lease l;
			ASSERT_EQ(gwcore_lease_find_owner(pool, owner.data(), owner.size(), &l), 0);
			EXPECT_EQ(text_of(l.addr), a) << owner;
		}
		EXPECT_EQ(pool_agrees(store, pool), "");
		gwcore_lease l;
		// The first request of each case is the all-zero address of its own family, so the new
		// owner can ask in the right one.
		in46_addr any = addr_of(c.requests[0].first);
		ASSERT_EQ(gwcore_lease_alloc(pool, "new", 3, &any, 0, &l), 0);
		EXPECT_EQ(l.seq, seq + 1);
		// If a restored address were not marked as taken in the rebuilt pool, it could be given
		// out here a second time.
		EXPECT_EQ(before.count(text_of(l.addr)), 0u);
		gwcore_lease_close(store);
		store = nullptr;
	}
}

// Leases the new configuration cannot hold: reported (list and log line),
// kept with their addresses held back, or dropped durably.
TEST_F(LeaseStore, UnrestorableLeases)
{
	cfg = PoolConfig::of("10.0.0.0/29", "10.1.0.0/28");
	open();
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	ASSERT_EQ(alloc("b"), "10.0.0.1");
	ASSERT_EQ(alloc("c"), "10.0.0.2");
	ASSERT_EQ(alloc("s", "10.1.0.9", 1), "10.1.0.9");
	gwcore_lease_close(store);
	store = nullptr;

	struct Case {
		const char *what;
		PoolConfig cfg;
		std::set<std::string> lost; // owners whose lease cannot be restored
	} cases[] = {
	        {"address now blacklisted",
	         PoolConfig::of("10.0.0.0/29", "10.1.0.0/28", 0, {"10.0.0.1"}),
	         {"b"}},
	        {"first address now skipped",
	         PoolConfig::of("10.0.0.0/29", "10.1.0.0/28", IPPOOL_SKIP_NETWORK),
	         {"a"}},
	        {"static range shrunk", PoolConfig::of("10.0.0.0/29", "10.1.0.0/29"), {"s"}},
	        {"prefix moved", PoolConfig::of("10.9.0.0/29", "10.1.0.0/28"), {"a", "b", "c"}},
	        {"static address now in the dynamic prefix",
	         PoolConfig::of("10.1.0.8/29", "10.3.0.0/28"),
	         {"a", "b", "c", "s"}},
	};
	for (int keep : {1, 0}) {
		for (Case &c : cases) {
			cfg = c.cfg;
			cfg.keep = keep;
			LogCapture log;
			gwcore_lease_options o;
			gwcore_lease_options_init(&o);
			ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
			auto cc = cfg.c();
			ASSERT_EQ(gwcore_lease_attach(store, &cc, &pool), 0) << c.what;
			std::set<std::string> lost;
			for (size_t i = 0; i < gwcore_lease_unrestored_count(pool); ++i) {
				gwcore_lease_unrestored u;
				ASSERT_EQ(gwcore_lease_unrestored_at(pool, i, &u), 0);
				std::string owner(reinterpret_cast<char *>(u.lease.owner),
				                  u.lease.owner_len);
				lost.insert(owner);
				EXPECT_EQ(u.kept, keep);
				std::string line = "Lease of " + owner + " on " +
				                   text_of(u.lease.addr) + " not restored";
				EXPECT_NE(log.text().find(line), std::string::npos) << line;
			}
			EXPECT_EQ(lost, c.lost) << c.what;
			EXPECT_EQ(pool_agrees(store, pool), "") << c.what;
			if (keep) {
				// The kept addresses are never handed to anyone else.
				std::set<std::string> kept;
				for (auto &o2 : c.lost) {
					gwcore_lease l;
					ASSERT_EQ(gwcore_lease_find_owner(pool, o2.data(),
					                                  o2.size(), &l),
					          0);
					kept.insert(text_of(l.addr));
					in46_addr a = l.addr;
					gwcore_lease other;
					EXPECT_EQ(gwcore_lease_find_addr(pool, &a, &other), 0);
					int rc = gwcore_lease_alloc(pool, "z", 1, &a, 1, &other);
					EXPECT_NE(rc, 0)
					        << c.what << ": " << text_of(a) << " taken";
					std::string zz = alloc("zz", text_of(a), 0);
					EXPECT_NE(zz, text_of(a)) << c.what;
					EXPECT_TRUE(zz == "rc -211" ||
					            zz.rfind("rc", 0) == std::string::npos)
					        << c.what << ": " << zz;
					release("zz");
				}
				for (int i = 0; i < 40; ++i) {
					std::string got = alloc("fill" + std::to_string(i));
					EXPECT_EQ(kept.count(got), 0u) << c.what << ": " << got;
					EXPECT_TRUE(got == "rc -211" ||
					            got.rfind("rc", 0) == std::string::npos)
					        << c.what << ": " << got;
				}
				for (int i = 0; i < 40; ++i)
					release("fill" + std::to_string(i));
			}
			gwcore_lease_close(store);
			store = nullptr;
			if (!keep)
				break; // the dropped leases are gone: later cases find nothing
		}
	}
	// After a drop, the store lost those leases for good.
	open();
	auto stored = stored_leases(store);
	EXPECT_EQ(stored.count("b"), 0u);
	EXPECT_EQ(stored.size(), 3u);
}

TEST_F(LeaseStore, AttachRefusals)
{
	open();
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	gwcore_lease_pool *p = nullptr;
	auto c = cfg.c();
	EXPECT_EQ(gwcore_lease_attach(store, &c, &p), GWCORE_LEASE_EBUSY) << "attached already";
	PoolConfig v6 = PoolConfig::of("2001:db8::/56");
	// The C form is made anew after each change of name, or the attach would not see the change.
	auto c6 = v6.c();
	// Both configurations carry the name pool0, and a name already attached is refused before the
	// family is compared.
	EXPECT_EQ(gwcore_lease_attach(store, &c6, &p), GWCORE_LEASE_EBUSY);
	v6.name = "pool-v6";
	c6 = v6.c();
	ASSERT_EQ(gwcore_lease_attach(store, &c6, &p), 0) << "another name, another family";
	gwcore_lease_close(store);
	store = nullptr;

	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
	v6.name = "pool0";
	c6 = v6.c();
	// After the reopen pool0 is not attached, but the file still has it as an IPv4 pool, so the
	// family is now what stands in the way.
	EXPECT_EQ(gwcore_lease_attach(store, &c6, &p), GWCORE_LEASE_EFAMILY);
	// p held the pool attached earlier, so a null here shows that a refused attach clears it.
	EXPECT_EQ(p, nullptr);
	PoolConfig mixed = PoolConfig::of("10.0.0.0/24", "2001:db8::/120");
	mixed.name = "mixed";
	auto cm = mixed.c();
	EXPECT_EQ(gwcore_lease_attach(store, &cm, &p), GWCORE_LEASE_EINVAL);
	// A /1 would have 2 to the power of 31 addresses. The arguments are well formed, so the result
	// is the pool's refusal and not an invalid argument.
	PoolConfig tiny = PoolConfig::of("10.0.0.0/1");
	tiny.name = "tiny";
	auto ct = tiny.c();
	EXPECT_EQ(gwcore_lease_attach(store, &ct, &p), GWCORE_LEASE_EPOOL);
	for (const char *bad : {"", "has space", "tab\tname"}) {
		PoolConfig b = cfg;
		b.name = bad;
		auto cb = b.c();
		EXPECT_EQ(gwcore_lease_attach(store, &cb, &p), GWCORE_LEASE_EINVAL) << bad;
	}
	PoolConfig longname = cfg;
	// One byte over the limit, the shortest name that must be refused for its length.
	longname.name = std::string(GWCORE_LEASE_POOL_NAME_MAX + 1, 'n');
	auto cl = longname.c();
	EXPECT_EQ(gwcore_lease_attach(store, &cl, &p), GWCORE_LEASE_EINVAL);
	// None of the refusals left a pool behind; the IPv4 pool is as it was.
	std::vector<std::string> names;
	gwcore_lease_foreach_pool(
	        store,
	        [](const gwcore_lease_pool_stats *st, void *ctx) {
		        static_cast<std::vector<std::string> *>(ctx)->push_back(st->pool);
		        return 0;
	        },
	        &names);
	// The pools come in byte order of their names: the hyphen sorts before the digit 0. None of
	// the refused names is among them.
	EXPECT_EQ(names, (std::vector<std::string>{"pool-v6", "pool0"}));
	auto c4 = cfg.c();
	ASSERT_EQ(gwcore_lease_attach(store, &c4, &pool), 0);
	EXPECT_EQ(alloc("a"), "10.0.0.0");
}

// Group commit: changes are durable at a flush, which says what it covered;
// a process that dies before its flush leaves the store as at the last one.
TEST_F(LeaseStore, GroupCommit)
{
	open(GWCORE_LEASE_GROUP);
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	ASSERT_EQ(alloc("b"), "10.0.0.1");
	// Two changes are made but nothing is durable yet; in synchronous mode this would already be
	// 2.
	EXPECT_EQ(gwcore_lease_durable_seq(store), 0u);
	gwcore_lease_flush_info info{};
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	EXPECT_EQ(info.count, 2u);
	EXPECT_EQ(info.durable_seq, 2u);
	ASSERT_EQ(gwcore_lease_flush(store, &info), 0);
	EXPECT_EQ(info.count, 0u) << "nothing new";
	EXPECT_EQ(info.durable_seq, 2u);

	gwcore_lease_options ro;
	gwcore_lease_options_init(&ro);
	ro.read_only = 1;
	ASSERT_EQ(release("a"), 0);
	ASSERT_EQ(alloc("c"), "10.0.0.2");
	gwcore_lease_store *reader = nullptr;
	ASSERT_EQ(gwcore_lease_open(&reader, uri.c_str(), &ro), 0);
	EXPECT_EQ(stored_leases(reader),
	          (std::map<std::string, std::string>{{"a", "10.0.0.0"}, {"b", "10.0.0.1"}}))
	        << "others see the last flush only";
	gwcore_lease_close(reader);

	// A process killed after its flush: its later changes are lost, nothing
	// else.
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;
	pid_t pid = fork();
	if (pid == 0) {
		open(GWCORE_LEASE_GROUP);
		alloc("d");
		gwcore_lease_flush(store, nullptr);
		release("b");
		alloc("e");
		// SIGKILL cannot be caught, so no destructor or TearDown runs in the child, and no close
		// can flush the last two changes behind the test's back.
		raise(SIGKILL);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status));
	ASSERT_EQ(gwcore_lease_open(&reader, uri.c_str(), &ro), 0);
	EXPECT_EQ(stored_leases(reader),
	          (std::map<std::string, std::string>{
	                  {"b", "10.0.0.1"}, {"c", "10.0.0.2"}, {"d", "10.0.0.0"}}))
	        << "a rebuilt pool's free list starts at its first address again";
	// Changes 1 to 4 are a, b, the release of a, and c; d is the fifth. The release of b and the
	// lease of e would have been 6 and 7 and are lost.
	EXPECT_EQ(gwcore_lease_last_seq(reader), 5u);
	gwcore_lease_close(reader);
}

TEST_F(LeaseStore, GroupCommitInterval)
{
	// Long enough that a loaded machine does not reach it between two
	// calls, short enough for the suite.
	open(GWCORE_LEASE_GROUP, 400);
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	gwcore_lease_flush_info info{};
	// Unlike a flush, a tick writes only when the interval has run out, so it can be called at any
	// time and here covers 0 changes.
	ASSERT_EQ(gwcore_lease_tick(store, &info), 0);
	EXPECT_EQ(info.count, 0u) << "not due yet";
	usleep(450 * 1000);
	ASSERT_EQ(gwcore_lease_tick(store, &info), 0);
	EXPECT_EQ(info.count, 1u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	ASSERT_EQ(alloc("b"), "10.0.0.1");
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u) << "not due yet";
	usleep(450 * 1000);
	// No tick is called this time. The allocation itself finds the 400 ms passed and flushes b
	// along with its own change, so the durable number goes from 1 to 3.
	ASSERT_EQ(alloc("c"), "10.0.0.2");
	EXPECT_EQ(gwcore_lease_durable_seq(store), 3u) << "a change past the interval flushes";
}

// A failed sync is an error, never success; the store refuses everything
// after it, and opening it again finds what was durable before.
TEST_F(LeaseStore, FailedSyncFailsTheStore)
{
	using namespace gwcore::lease_detail;
	// The two modes meet the failed sync in different calls: the allocation itself in synchronous
	// mode, the flush in group mode.
	for (int mode : {GWCORE_LEASE_SYNC, GWCORE_LEASE_GROUP}) {
		std::filesystem::remove(path);
		// An empty plan takes away the fault of the round before, so that the store opens and a is
		// durable before anything fails.
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		open(mode);
		ASSERT_EQ(alloc("a"), "10.0.0.0");
		ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
		sqlite_fault_plan plan;
		// Counted from 0 as of arming, so the very next sync fails; the one made for a is already
		// past.
		plan.fail_sync_at = 0;
		ASSERT_EQ(sqlite_fault_arm(plan), 0);
		LogCapture log;
		std::string got = alloc("b");
		// In synchronous mode got reads like "rc -5", and dropping its first three characters
		// leaves the number. In group mode the allocation syncs nothing, so the result is taken
		// from the flush.
		int rc = mode == GWCORE_LEASE_SYNC ? std::stoi(got.substr(3))
		                                   : gwcore_lease_flush(store, nullptr);
		EXPECT_EQ(rc, GWCORE_LEASE_EIO) << got;
		EXPECT_EQ(sqlite_fault_syncs(), 1) << "a failed sync is not tried again";
		EXPECT_NE(log.text().find("Lease store failed"), std::string::npos);
		// Only a, change 1, had reached the disk. A number of 2 would promise the owner of b a
		// lease that may not survive.
		EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
		EXPECT_EQ(alloc("c"), "rc " + std::to_string(GWCORE_LEASE_EFAILED));
		EXPECT_EQ(release("a"), GWCORE_LEASE_EFAILED);
		EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EFAILED);
		// a holds its lease already, so this is a retry that writes nothing and can still be
		// answered.
		EXPECT_EQ(alloc("a"), "10.0.0.0") << "reading goes on";
		gwcore_lease_close(store);
		store = nullptr;
		ASSERT_EQ(sqlite_fault_arm({}), 0);
		open(mode);
		auto stored = stored_leases(store);
		// Only a is asked for. Whether b is there is left open, because a failed sync does not
		// tell whether its data reached the disk.
		EXPECT_EQ(stored.count("a"), 1u);
		EXPECT_EQ(pool_agrees(store, pool), "");
		gwcore_lease_close(store);
		store = nullptr;
	}
}

TEST_F(LeaseStore, ListingAndStats)
{
	open();
	ASSERT_EQ(alloc("b", "10.0.0.5"), "10.0.0.5");
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	ASSERT_EQ(alloc("s", "10.1.0.2", 1), "10.1.0.2");
	std::vector<std::string> order;
	gwcore_lease_foreach(
	        store, "pool0",
	        [](const gwcore_lease *l, void *ctx) {
		        static_cast<std::vector<std::string> *>(ctx)->push_back(text_of(l->addr));
		        return 0;
	        },
	        &order);
	EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.0", "10.0.0.5", "10.1.0.2"}));
	// Any result other than 0 from the visitor ends the walk and is handed to the caller
	// unchanged.
	EXPECT_EQ(gwcore_lease_foreach(
	                  store, nullptr, [](const gwcore_lease *, void *) { return 42; }, nullptr),
	          42)
	        << "a visitor's result stops the walk";
	std::vector<gwcore_lease_pool_stats> stats;
	gwcore_lease_foreach_pool(
	        store,
	        [](const gwcore_lease_pool_stats *st, void *ctx) {
		        static_cast<std::vector<gwcore_lease_pool_stats> *>(ctx)->push_back(*st);
		        return 0;
	        },
	        &stats);
	ASSERT_EQ(stats.size(), 1u);
	EXPECT_EQ(stats[0].family, 4);
	EXPECT_EQ(stats[0].dynamic_leases, 2u);
	EXPECT_EQ(stats[0].static_leases, 1u);
	// The stored text of the pool's configuration, compared whole, so a change in its wording or
	// in the order of its parts fails here.
	EXPECT_STREQ(stats[0].config, "10.0.0.0/24 static=10.1.0.0/28 flags=0 blacklist=-");
	EXPECT_LE(stats[0].oldest_us, stats[0].newest_us);
	EXPECT_GT(stats[0].oldest_us, 0);
}

// A change that storage refuses, whether the write fails, the disk is full
// or the sync fails, once or from then on, leaves nothing behind: the call
// fails with the storage failure, memory is as at the last durable point
// (members back in the pool, owners unknown, released leases back as on
// disk), the sequence numbers tell the lost changes (durable_seq + 1 up to
// last_seq), the store refuses every later change, an idempotent retry
// included, and its close reports the failure. Opened again, it holds
// exactly what was acknowledged: after a failed sync, the failed changes
// may have reached the disk, but then all of them.
TEST_F(LeaseStore, FailedChangeLeavesNothingBehind)
{
	using namespace gwcore::lease_detail;
	using leases = std::map<std::string, std::string>;
	const struct Fault {
		const char *name;
		sqlite_fault_kind kind;
		bool onward;
	} faults[] = {
	        {"write error", sqlite_fault_kind::write_eio, true},
	        {"one write error", sqlite_fault_kind::write_eio, false},
	        {"full disk", sqlite_fault_kind::write_full, true},
	        {"one full write", sqlite_fault_kind::write_full, false},
	        {"sync error", sqlite_fault_kind::sync_eio, true},
	        {"one sync error", sqlite_fault_kind::sync_eio, false},
	};
	enum op_kind { op_alloc, op_release, op_flush, op_close, op_attach };
	const struct Op {
		const char *name;
		op_kind op;
	} ops[] = {
	        {"alloc (sync)", op_alloc},
	        {"release (sync)", op_release},
	        {"flush (group)", op_flush},
	        {"close (group)", op_close},
	        {"attach dropping a lease", op_attach},
	};
	const std::string eio = "rc " + std::to_string(GWCORE_LEASE_EIO);
	const std::string efailed = "rc " + std::to_string(GWCORE_LEASE_EFAILED);
	for (const Fault &f : faults) {
		for (const Op &op : ops) {
			SCOPED_TRACE(std::string(f.name) + " at " + op.name);
			remove_store();
			ASSERT_EQ(sqlite_fault_arm({}), 0);
			bool group = op.op == op_flush || op.op == op_close;
			cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
			open(group ? GWCORE_LEASE_GROUP : GWCORE_LEASE_SYNC);
			ASSERT_EQ(alloc("a"), "10.0.0.0");
			ASSERT_EQ(alloc("b"), "10.0.0.1");
			ASSERT_EQ(alloc("c"), "10.0.0.2");
			ASSERT_EQ(alloc("s", "10.1.0.9", 1), "10.1.0.9");
			ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
			const leases acked = {{"a", "10.0.0.0"},
			                      {"b", "10.0.0.1"},
			                      {"c", "10.0.0.2"},
			                      {"s", "10.1.0.9 static"}};
			ASSERT_EQ(stored_leases(store), acked);
			sqlite_fault_plan plan;
			plan.fail = f.kind;
			plan.fail_at = 0;
			plan.fail_onward = f.onward;
			// The leases had the failed changes been made whole, and
			// their number.
			leases whole = acked;
			uint64_t changes = 1;
			if (op.op == op_alloc) {
				ASSERT_EQ(sqlite_fault_arm(plan), 0);
				EXPECT_EQ(alloc("d"), eio);
				whole["d"] = "10.0.0.3";
				EXPECT_EQ(held("d"), "rc " + std::to_string(GWCORE_LEASE_ENOENT));
				EXPECT_EQ(member("10.0.0.3"), "free");
				EXPECT_EQ(alloc("d"), efailed) << "the retry answered from memory";
			} else if (op.op == op_release) {
				ASSERT_EQ(sqlite_fault_arm(plan), 0);
				EXPECT_EQ(release("b"), GWCORE_LEASE_EIO);
				whole.erase("b");
				EXPECT_EQ(held("b"), "10.0.0.1 seq 2");
				EXPECT_EQ(member("10.0.0.1"), "dynamic");
				EXPECT_EQ(release("b"), GWCORE_LEASE_EFAILED);
			} else if (op.op == op_flush || op.op == op_close) {
				// A batch whose allocation takes the address its
				// release gave back.
				ASSERT_EQ(release("b"), 0);
				ASSERT_EQ(alloc("d", "10.0.0.1"), "10.0.0.1");
				ASSERT_EQ(alloc("e"), "10.0.0.3");
				whole.erase("b");
				whole["d"] = "10.0.0.1";
				whole["e"] = "10.0.0.3";
				changes = 3;
				ASSERT_EQ(sqlite_fault_arm(plan), 0);
				if (op.op == op_close) {
					EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EIO);
					store = nullptr;
				} else {
					gwcore_lease_flush_info info{99, 99};
					EXPECT_EQ(gwcore_lease_flush(store, &info),
					          GWCORE_LEASE_EIO);
					EXPECT_EQ(info.count, 0u);
					EXPECT_EQ(info.durable_seq, 4u);
					EXPECT_EQ(held("b"), "10.0.0.1 seq 2") << "release undone";
					EXPECT_EQ(member("10.0.0.1"), "dynamic");
					gwcore_lease l;
					in46_addr b_addr = addr_of("10.0.0.1");
					ASSERT_EQ(gwcore_lease_find_addr(pool, &b_addr, &l), 0);
					EXPECT_EQ(std::string(reinterpret_cast<char *>(l.owner),
					                      l.owner_len),
					          "b");
					EXPECT_EQ(held("d"),
					          "rc " + std::to_string(GWCORE_LEASE_ENOENT));
					EXPECT_EQ(held("e"),
					          "rc " + std::to_string(GWCORE_LEASE_ENOENT));
					EXPECT_EQ(member("10.0.0.3"), "free");
					EXPECT_EQ(alloc("e"), efailed);
					EXPECT_EQ(gwcore_lease_flush(store, nullptr),
					          GWCORE_LEASE_EFAILED);
				}
			} else {
				// The static range shrinks: s cannot be restored and
				// is dropped.
				ASSERT_EQ(gwcore_lease_close(store), 0);
				gwcore_lease_options o;
				gwcore_lease_options_init(&o);
				ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
				ASSERT_EQ(sqlite_fault_arm(plan), 0);
				PoolConfig shrunk = PoolConfig::of("10.0.0.0/24", "10.1.0.0/29");
				auto c = shrunk.c();
				pool = reinterpret_cast<gwcore_lease_pool *>(&c);
				EXPECT_EQ(gwcore_lease_attach(store, &c, &pool), GWCORE_LEASE_EIO);
				EXPECT_EQ(pool, nullptr);
				whole.erase("s");
				EXPECT_EQ(gwcore_lease_attach(store, &c, &pool),
				          GWCORE_LEASE_EFAILED);
			}
			EXPECT_GT(sqlite_fault_failures(), 0) << "no fault was injected";
			if (store) {
				EXPECT_EQ(gwcore_lease_durable_seq(store), 4u);
				EXPECT_EQ(gwcore_lease_last_seq(store), 4u + changes)
				        << "the lost changes are durable_seq + 1 .. last_seq";
				if (pool) {
					EXPECT_EQ(pool_agrees(store, pool), "")
					        << "memory is not what the store holds";
					EXPECT_EQ(alloc("a"), "10.0.0.0") << "a durable lease";
					EXPECT_EQ(alloc("n"), efailed);
					EXPECT_EQ(release("c"), GWCORE_LEASE_EFAILED);
				}
				EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED)
				        << "the close of a failed store";
				store = nullptr;
			}
			// Opened again on a sound disk.
			ASSERT_EQ(sqlite_fault_arm({}), 0);
			cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
			open();
			EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
			leases got = stored_leases(store);
			if (f.kind == sqlite_fault_kind::sync_eio && got == whole) {
				EXPECT_EQ(gwcore_lease_last_seq(store), 4u + changes);
			} else {
				EXPECT_EQ(got, acked);
				EXPECT_EQ(gwcore_lease_last_seq(store), 4u);
			}
			EXPECT_EQ(pool_agrees(store, pool), "");
			// Nobody else gets an address the store holds.
			std::string fresh = alloc("n");
			for (auto &[owner, a] : got)
				EXPECT_NE(a.substr(0, a.find(' ')), fresh) << owner;
			EXPECT_EQ(gwcore_lease_close(store), 0);
			store = nullptr;
			if (op.op != op_attach || got != acked)
				continue;
			// The drop made again on a sound disk takes the next number,
			// after the new owner's.
			cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/29");
			open();
			EXPECT_EQ(gwcore_lease_unrestored_count(pool), 1u);
			EXPECT_EQ(held("s"), "rc " + std::to_string(GWCORE_LEASE_ENOENT));
			EXPECT_EQ(gwcore_lease_last_seq(store), 6u);
			EXPECT_EQ(gwcore_lease_durable_seq(store), 6u);
			EXPECT_EQ(stored_leases(store).count("s"), 0u);
			gwcore_lease_close(store);
			store = nullptr;
		}
	}
}

// A failed insert gives the pool's member back: a second client wrote a
// change that holds the address (the store's flock does not stop it), so
// the store's next change is refused, as its memory is no longer what the
// file holds.
TEST_F(LeaseStore, RefusedInsertGivesTheMemberBack)
{
	open();
	ASSERT_EQ(alloc("a"), "10.0.0.0");
	{
		ForeignClient other(path);
		ASSERT_EQ(other.exec("INSERT INTO lease_log (pool, seq, body) VALUES (1, 99, " +
		                     body_literal({{"intruders", "10.0.0.5", false, 99}}) + ")"),
		          SQLITE_OK)
		        << sqlite3_errmsg(other.db);
	}
	EXPECT_EQ(alloc("y", "10.0.0.5"), "rc " + std::to_string(GWCORE_LEASE_EIO));
	EXPECT_STREQ(gwcore_lease_errmsg(store),
	             "the lease store was changed by another client while open");
	EXPECT_EQ(member("10.0.0.5"), "free");
	EXPECT_EQ(held("y"), "rc " + std::to_string(GWCORE_LEASE_ENOENT));
	EXPECT_EQ(gwcore_lease_last_seq(store), 1u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	EXPECT_EQ(held("a"), "10.0.0.0 seq 1");
	EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED);
	store = nullptr;
}

// A lock another client holds for a while (the sqlite3 shell's BEGIN
// IMMEDIATE, say) is waited for up to the busy timeout; a change that could
// not wait is refused as busy and changes nothing, the store is not failed,
// and once the lock is gone it goes on. A reader's snapshot (a backup)
// holds up nothing.
TEST_F(LeaseStore, BriefLockIsNotAnOutage)
{
	const std::string ebusy = "rc " + std::to_string(GWCORE_LEASE_EBUSY);
	auto holder_of = [&](const std::string &kind) -> std::unique_ptr<LockHolder> {
		if (kind == "the sqlite3 shell")
			return std::make_unique<ShellHolder>(path);
		return std::make_unique<ConnectionHolder>(path);
	};
	for (const char *kind : {"a connection of this process", "the sqlite3 shell"}) {
		for (int mode : {GWCORE_LEASE_SYNC, GWCORE_LEASE_GROUP}) {
			SCOPED_TRACE(std::string(kind) +
			             (mode == GWCORE_LEASE_SYNC ? ", sync" : ", group"));
			remove_store();
			gwcore_lease_options o;
			gwcore_lease_options_init(&o);
			o.durability = mode;
			o.create = 1;
			o.busy_timeout_ms = 300;
			ASSERT_EQ(gwcore_lease_open(&store, uri.c_str(), &o), 0);
			auto c = cfg.c();
			ASSERT_EQ(gwcore_lease_attach(store, &c, &pool), 0);
			ASSERT_EQ(alloc("a"), "10.0.0.0");
			ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);

			std::unique_ptr<LockHolder> other = holder_of(kind);
			other->lock();
			auto t0 = std::chrono::steady_clock::now();
			EXPECT_EQ(alloc("x"), ebusy);
			long waited = ms_since(t0);
			EXPECT_GE(waited, 250) << "it did not wait for the lock";
			EXPECT_LT(waited, 300 + 2000) << "the wait outlasted its bound";
			EXPECT_NE(std::string(gwcore_lease_errmsg(store)).find("locked"),
			          std::string::npos)
			        << gwcore_lease_errmsg(store);
			EXPECT_EQ(held("x"), "rc " + std::to_string(GWCORE_LEASE_ENOENT));
			EXPECT_EQ(member("10.0.0.1"), "free");
			EXPECT_EQ(release("a"), GWCORE_LEASE_EBUSY);
			EXPECT_EQ(held("a"), "10.0.0.0 seq 1");
			EXPECT_EQ(member("10.0.0.0"), "dynamic");
			EXPECT_EQ(gwcore_lease_flush(store, nullptr), 0) << "nothing pending";
			PoolConfig second = PoolConfig::of("10.5.0.0/24");
			second.name = "second";
			auto c2 = second.c();
			gwcore_lease_pool *p2 = nullptr;
			EXPECT_EQ(gwcore_lease_attach(store, &c2, &p2), GWCORE_LEASE_EBUSY);
			EXPECT_EQ(p2, nullptr);
			EXPECT_EQ(gwcore_lease_last_seq(store), 1u);
			EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);

			other->unlock();
			// Another connection of this process is closed before the store
			// is: the store's close of its own descriptor of the file ends
			// every POSIX lock the process holds on it, the connection's too.
			other.reset();
			EXPECT_EQ(alloc("x"), "10.0.0.1")
			        << "the next address, as without the lock";
			EXPECT_EQ(release("a"), 0);
			EXPECT_EQ(gwcore_lease_attach(store, &c2, &p2), 0);
			gwcore_lease_flush_info info{};
			EXPECT_EQ(gwcore_lease_flush(store, &info), 0);
			EXPECT_EQ(info.durable_seq, 3u);
			EXPECT_EQ(pool_agrees(store, pool), "");

			// A lock held for less than the default bound is waited out.
			ASSERT_EQ(gwcore_lease_close(store), 0);
			store = nullptr;
			open(mode);
			other = holder_of(kind);
			other->lock();
			std::thread unlock([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(1200));
				other->unlock();
			});
			t0 = std::chrono::steady_clock::now();
			EXPECT_EQ(alloc("y"), "10.0.0.0");
			waited = ms_since(t0);
			unlock.join();
			EXPECT_GE(waited, 1100) << "answered while the lock was held";
			EXPECT_LT(waited, 2000 + 2000);
			ASSERT_EQ(gwcore_lease_flush(store, nullptr), 0);
			other.reset();

			// A reader holding a snapshot, as a backup does, holds up no
			// change.
			{
				ForeignClient reader(path);
				ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM lease_log;"),
				          SQLITE_OK);
				for (int i = 0; i < 20; ++i)
					EXPECT_EQ(alloc("r" + std::to_string(i)).rfind("10.0.", 0),
					          0u);
				EXPECT_EQ(gwcore_lease_flush(store, nullptr), 0);
				ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
			}
			EXPECT_EQ(gwcore_lease_durable_seq(store), 24u);
			reopen();
			EXPECT_EQ(stored_leases(store).size(), 22u);
			EXPECT_EQ(held("x"), "10.0.0.1 seq 2");
			gwcore_lease_close(store);
			store = nullptr;
		}
	}
	// The bound is bounded.
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	EXPECT_EQ(o.busy_timeout_ms, 2000u) << "the documented default";
	o.busy_timeout_ms = 60001;
	gwcore_lease_store *s = nullptr;
	EXPECT_EQ(gwcore_lease_open(&s, uri.c_str(), &o), GWCORE_LEASE_EINVAL);
}

// The release of a kept lease gives back the member held for its address.
TEST_F(LeaseStore, KeptLeaseReleaseFreesItsAddress)
{
	cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
	open();
	ASSERT_EQ(alloc("s", "10.1.0.9", 1), "10.1.0.9");
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;
	cfg = PoolConfig::of("10.1.0.8/29", "10.3.0.0/28");
	cfg.keep = 1;
	open();
	ASSERT_EQ(gwcore_lease_unrestored_count(pool), 1u);
	EXPECT_EQ(held("s"), "10.1.0.9 seq 1");
	EXPECT_EQ(member("10.1.0.9"), "dynamic") << "held back";
	EXPECT_EQ(alloc("t", "10.1.0.9"), "10.1.0.8") << "a named dynamic request";
	ASSERT_EQ(release("t"), 0);
	ASSERT_EQ(release("s"), 0);
	EXPECT_EQ(member("10.1.0.9"), "free");
	std::set<std::string> got;
	for (int i = 0; i < 8; ++i)
		got.insert(alloc("m" + std::to_string(i)));
	EXPECT_EQ(got, (std::set<std::string>{"10.1.0.8", "10.1.0.9", "10.1.0.10", "10.1.0.11",
	                                      "10.1.0.12", "10.1.0.13", "10.1.0.14", "10.1.0.15"}));
	EXPECT_EQ(alloc("m8"), "rc -211");
	EXPECT_EQ(pool_agrees(store, pool), "");
	reopen();
	EXPECT_EQ(gwcore_lease_unrestored_count(pool), 0u);
	EXPECT_EQ(stored_leases(store).size(), 8u);
}

// A kept lease's release in a batch whose flush fails is undone whole: the
// lease is held again and its address held back again, though a later
// allocation of the batch had taken it.
TEST_F(LeaseStore, KeptLeaseReleaseUndoneByAFailedFlush)
{
	using namespace gwcore::lease_detail;
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	cfg = PoolConfig::of("10.0.0.0/24", "10.1.0.0/28");
	open();
	ASSERT_EQ(alloc("s", "10.1.0.9", 1), "10.1.0.9");
	ASSERT_EQ(gwcore_lease_close(store), 0);
	store = nullptr;
	cfg = PoolConfig::of("10.1.0.8/29", "10.3.0.0/28");
	cfg.keep = 1;
	open(GWCORE_LEASE_GROUP);
	ASSERT_EQ(release("s"), 0);
	ASSERT_EQ(alloc("m", "10.1.0.9"), "10.1.0.9");
	sqlite_fault_plan plan;
	plan.fail = sqlite_fault_kind::write_eio;
	plan.fail_at = 0;
	plan.fail_onward = true;
	ASSERT_EQ(sqlite_fault_arm(plan), 0);
	EXPECT_EQ(gwcore_lease_flush(store, nullptr), GWCORE_LEASE_EIO);
	EXPECT_EQ(held("s"), "10.1.0.9 seq 1");
	EXPECT_EQ(held("m"), "rc " + std::to_string(GWCORE_LEASE_ENOENT));
	EXPECT_EQ(member("10.1.0.9"), "dynamic") << "held back again";
	gwcore_lease l;
	in46_addr a = addr_of("10.1.0.9");
	ASSERT_EQ(gwcore_lease_find_addr(pool, &a, &l), 0);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(l.owner), l.owner_len), "s");
	EXPECT_EQ(gwcore_lease_last_seq(store), 3u);
	EXPECT_EQ(gwcore_lease_durable_seq(store), 1u);
	EXPECT_EQ(pool_agrees(store, pool), "");
	EXPECT_EQ(gwcore_lease_close(store), GWCORE_LEASE_EFAILED);
	store = nullptr;
	ASSERT_EQ(sqlite_fault_arm({}), 0);
	open();
	EXPECT_EQ(stored_leases(store),
	          (std::map<std::string, std::string>{{"s", "10.1.0.9 static"}}));
}

// An address a kept lease holds is never given to another owner: a static
// request for it, or for an address inside a kept /64, is refused with
// GWCORE_LEASE_EHELD; a named dynamic request for it is served another
// address, as a dynamic request for an address in use is.
TEST_F(LeaseStore, KeptAddressIsRefusedToOthers)
{
	const std::string eheld = "rc " + std::to_string(GWCORE_LEASE_EHELD);
	struct Request {
		std::string addr;
		int wantstatic;
		std::string answer; // exact, or "other": any address but the kept one
	};
	struct Case {
		const char *what;
		PoolConfig before;
		std::string request; // the kept lease's allocation
		int wantstatic;
		std::string kept;
		PoolConfig after;
		std::vector<Request> requests;
	} cases[] = {
	        {"IPv4 static address now in the dynamic prefix",
	         PoolConfig::of("10.0.0.0/24", "10.1.0.0/28"),
	         "10.1.0.9",
	         1,
	         "10.1.0.9",
	         PoolConfig::of("10.1.0.8/29", "10.3.0.0/28"),
	         {{"10.1.0.9", 1, eheld}, {"10.1.0.9", 0, "10.1.0.8"}}},
	        {"IPv4 dynamic address now in the static range",
	         PoolConfig::of("10.0.0.0/24"),
	         "10.0.0.3",
	         0,
	         "10.0.0.3",
	         PoolConfig::of("10.0.1.0/24", "10.0.0.0/28"),
	         {{"10.0.0.3", 1, eheld}, {"10.0.0.4", 1, "10.0.0.4"}}},
	        {"IPv6 /64 now holding the static range",
	         PoolConfig::of("2001:db8::/56"),
	         "2001:db8:0:5::",
	         0,
	         "2001:db8:0:5::",
	         PoolConfig::of("2001:db8:1::/56", "2001:db8:0:5::/120"),
	         {{"2001:db8:0:5::", 1, eheld},
	          {"2001:db8:0:5::1", 1, eheld},
	          {"2001:db8:0:5::ff", 1, eheld}}},
	        {"IPv6 static address now inside a dynamic /64",
	         PoolConfig::of("2001:db8::/56", "2001:db8:1::/120"),
	         "2001:db8:1::17",
	         1,
	         "2001:db8:1::17",
	         PoolConfig::of("2001:db8:1::/63"),
	         {{"2001:db8:1::17", 1, eheld},
	          {"2001:db8:1::17", 0, "2001:db8:1:1::"},
	          {"::", 0, "2001:db8:1:1::"}}},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.what);
		remove_store();
		cfg = c.before;
		open();
		ASSERT_EQ(alloc("k", c.request, c.wantstatic), c.kept);
		ASSERT_EQ(gwcore_lease_close(store), 0);
		store = nullptr;
		cfg = c.after;
		cfg.keep = 1;
		open();
		ASSERT_EQ(gwcore_lease_unrestored_count(pool), 1u);
		int n = 0;
		for (const Request &r : c.requests) {
			std::string owner = "o" + std::to_string(n++);
			std::string got = alloc(owner, r.addr, r.wantstatic);
			EXPECT_EQ(got, r.answer) << r.addr << (r.wantstatic ? " static" : "");
			if (got.rfind("rc", 0) != 0) {
				ASSERT_EQ(release(owner), 0);
			}
		}
		// Whatever is asked, nobody gets the kept address or a member
		// that contains it.
		for (int i = 0; i < 8; ++i) {
			bool v6 = c.kept.find(':') != std::string::npos;
			std::string got = alloc("fill" + std::to_string(i), v6 ? "::" : "0.0.0.0");
			EXPECT_NE(got, c.kept);
			gwcore_lease l;
			in46_addr k = addr_of(c.kept);
			ASSERT_EQ(gwcore_lease_find_addr(pool, &k, &l), 0);
			EXPECT_EQ(std::string(reinterpret_cast<char *>(l.owner), l.owner_len), "k");
		}
		EXPECT_EQ(pool_agrees(store, pool), "");
		gwcore_lease_close(store);
		store = nullptr;
	}
}

TEST(LeaseStrerror, EveryResultNamed)
{
	std::set<std::string> texts;
	for (int rc : {0, -1, -200, -204, -211, -220})
		texts.insert(gwcore_lease_strerror(rc));
	// Relies on the store's own results being consecutive numbers from GWCORE_LEASE_EHELD up to
	// GWCORE_LEASE_EINVAL; a gap between them would show up as an unknown result.
	for (int rc = GWCORE_LEASE_EHELD; rc <= GWCORE_LEASE_EINVAL; ++rc) {
		std::string t = gwcore_lease_strerror(rc);
		EXPECT_NE(t, "Unknown result") << rc;
		texts.insert(t);
	}
	// Six results of the pool and thirteen of the store. The set drops equal texts, so a smaller
	// size means that two results read the same; a result added to the range changes the thirteen.
	EXPECT_EQ(texts.size(), 6u + 13u) << "two results share a text";
	EXPECT_STREQ(gwcore_lease_strerror(-1000), "Unknown result");
}

} // namespace
