// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Crash test: the driver runs random allocations and releases on one store
// file and is killed with SIGKILL at random moments (at any time, during a
// flush, during restore), or has a sync fail, or has a power-cut copy of its
// files taken at a random write; then it is started again on the same file.
// After every run the test itself opens the store and checks:
//   - it opens, and restore takes every lease again;
//   - every change reported durable is there: the store's last sequence
//     number is at least the last one reported durable, and the leases are
//     exactly those that the announced changes up to it give (nothing lost,
//     nothing invented, no change half made);
//   - no address is held by two owners;
//   - the rebuilt pool agrees member by member with the store;
//   - allocations go on.
// The power-cut copy is checked the same way against what was durable when
// it was taken.
//
// The runs with lifetimes do the same with a pool whose leases end and whose
// addresses are held down after, on the driver's own clock: owners renew,
// release or let their leases expire, ticks reclaim them in slices, and
// kills land during those slices too. After each run every record (lease or
// held address) is exactly what the acknowledged changes give: a lease
// acknowledged is there with its address and end unless it was released or
// a tick ended it after its end passed; a tick cut by the kill took whole
// records of those due and nothing else; no address has two records; the
// pool's members in use are exactly the records' addresses (no reclaimed
// address both free and held); a held address goes to nobody else, and back
// to its owner.
//
// GW_LEASE_CRASH_KILLS sets the number of runs (default 40; the long run of
// scripts/lease-crash.sh takes hundreds), GW_LEASE_CRASH_SEED the seed
// (default: from the clock, printed so that a failure can be replayed).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "crash_config.h"
#include "lease_helpers.h"

namespace
{

// One announced change: 'A' allocation (addr "?" until its answer was
// seen), 'R' release.
struct change {
	char kind;
	std::string owner;
	std::string addr;
};

// What one run of the driver printed, in order.
struct run_output {
	std::vector<std::string> lines;
	int status = 0;
};

long env_long(const char *name, long fallback)
{
	const char *v = std::getenv(name);
	return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// How a run ends.
enum kill_kind {
	kill_any_time,
	kill_at_flush,
	kill_in_restore,
	power_cut,
	sync_failure,
	// With lifetimes: a kill, the power-cut copy or a failed sync in the
	// middle of a tick's reclaim slice.
	kill_in_reclaim,
	power_cut_in_reclaim,
	sync_failure_in_reclaim
};

class Driver
{
      public:
	explicit Driver(const std::vector<std::string> &args)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe");
		pid_ = fork();
		if (pid_ == 0) {
			dup2(fds[1], STDOUT_FILENO);
			std::vector<char *> argv;
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(argv[0], argv.data());
			_exit(127);
		}
		close(fds[1]);
		fd_ = fds[0];
	}
	~Driver()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(fd_);
	}

	// Read what is there within timeout_ms; false at end of output.
	bool pump(int timeout_ms)
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return true;
		char buf[65536];
		ssize_t n = read(fd_, buf, sizeof(buf));
		if (n <= 0)
			return false;
		partial_.append(buf, static_cast<size_t>(n));
		size_t nl;
		while ((nl = partial_.find('\n')) != std::string::npos) {
			out.lines.push_back(partial_.substr(0, nl));
			partial_.erase(0, nl + 1);
		}
		return true;
	}

	// Read until a line starting with prefix has been seen count times, or
	// the output ends, or timeout_ms pass.
	bool wait_for(const std::string &prefix, int count, int timeout_ms)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		size_t seen = 0, checked = 0;
		while (std::chrono::steady_clock::now() < end) {
			for (; checked < out.lines.size(); ++checked)
				if (out.lines[checked].rfind(prefix, 0) == 0 &&
				    ++seen >= size_t(count))
					return true;
			if (!pump(5))
				return false;
		}
		return false;
	}

	void kill_now()
	{
		kill(pid_, SIGKILL);
	}

	// Wait for the end (killing it after timeout_ms) and read the rest.
	void finish(int timeout_ms)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (pump(5))
			if (std::chrono::steady_clock::now() >= end)
				kill(pid_, SIGKILL);
		waitpid(pid_, &out.status, 0);
		pid_ = -1;
	}

	run_output out;

      private:
	pid_t pid_ = -1;
	int fd_ = -1;
	std::string partial_;
};

std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> w;
	for (std::string x; in >> x;)
		w.push_back(x);
	return w;
}

// End a run of one of the kinds every crash test has: kill the driver at
// the moment its kind aims at (a sync failure runs until its sync fails).
// The other kinds are the caller's.
void end_run(Driver &d, kill_kind kind, bool group, std::mt19937_64 &rng)
{
	auto uniform = [&](long lo, long hi) {
		return std::uniform_int_distribution<long>(lo, hi)(rng);
	};
	switch (kind) {
	case kill_any_time:
	case power_cut:
		d.wait_for("O", 1, 5000);
		d.wait_for("D", static_cast<int>(uniform(1, 400)), 2000);
		d.kill_now();
		break;
	case kill_at_flush:
		if (group)
			d.wait_for("F", static_cast<int>(uniform(1, 12)), 5000);
		else
			d.wait_for("D", static_cast<int>(uniform(1, 200)), 2000);
		d.kill_now();
		break;
	case kill_in_restore:
		d.wait_for("S", 1, 5000);
		usleep(static_cast<useconds_t>(uniform(0, 3000)));
		d.kill_now();
		break;
	default:
		break;
	}
}

// The newest complete generation of the file's snapshots (0: none).
long snapshot_gen(const std::string &file)
{
	auto gen = sql_rows(file, "SELECT max(gen) FROM lease_snapshots");
	return gen.size() == 1 && gen[0].rfind("int:", 0) == 0 ? std::stol(gen[0].substr(4)) : 0;
}

// A run's lines in GW_LEASE_CRASH_LOG/NAME, when set, for replaying a failure by hand.
void save_lines(const run_output &out, const std::string &name)
{
	const char *log = std::getenv("GW_LEASE_CRASH_LOG");
	if (!log)
		return;
	std::string file = std::string(log) + "/" + name;
	FILE *f = std::fopen(file.c_str(), "w");
	if (!f) {
		ADD_FAILURE() << "GW_LEASE_CRASH_LOG: cannot write " << file;
		return;
	}
	for (const std::string &line : out.lines)
		std::fprintf(f, "%s\n", line.c_str());
	std::fclose(f);
}

class LeaseCrash : public ::testing::Test
{
      protected:
	TempDir dir;
	std::string path = dir.file("crash.db");
	// The leases at the last verified point (owner -> address), and every
	// change announced since, by sequence number.
	std::map<std::string, std::string> base;
	std::map<uint64_t, change> history;
	// The highest sequence number reported durable; the store's after the last check.
	uint64_t durable = 0;
	uint64_t verified_seq = 0;
	// The durable number when the power-cut copy was taken (P line).
	uint64_t durable_at_copy = 0;
	bool copy_taken = false;

	// Fold one run's lines into the history.
	void absorb(const run_output &out)
	{
		for (const std::string &line : out.lines) {
			auto w = words(line);
			ASSERT_FALSE(w.empty());
			if (w[0] == "O") {
				EXPECT_EQ(std::stoull(w[1]), verified_seq)
				        << "restore saw another state";
			} else if (w[0] == "A" || w[0] == "R") {
				history[std::stoull(w[1])] = change{w[0][0], w[2], "?"};
			} else if (w[0] == "a") {
				history[std::stoull(w[1])].addr = w[3];
			} else if (w[0] == "x") {
				history.erase(std::stoull(w[1]));
			} else if (w[0] == "D") {
				durable = std::max<uint64_t>(durable, std::stoull(w[1]));
			} else if (w[0] == "P") {
				copy_taken = true;
				durable_at_copy = durable;
			}
		}
	}

	// owner -> address after the announced changes up to seq.
	std::map<std::string, std::string> model(uint64_t seq) const
	{
		std::map<std::string, std::string> m = base;
		for (auto &[s, c] : history) {
			if (s > seq)
				break;
			if (c.kind == 'A')
				m[c.owner] = c.addr;
			else
				m.erase(c.owner);
		}
		return m;
	}

	// The announced changes of owner, for a failure's message.
	std::string story(const std::string &owner) const
	{
		std::string t;
		for (auto &[s, c] : history)
			if (c.owner == owner)
				t += std::to_string(s) + c.kind + c.addr + " ";
		return t;
	}

	// Check the store at file against the history; "" when it holds.
	// *seq_out is the store's last sequence number as found, *probed_seq
	// that after the probe's allocation and release (when probe).
	std::string check_store(const std::string &file, uint64_t must_have, uint64_t *seq_out,
	                        bool probe, uint64_t *probed_seq = nullptr)
	{
		gwcore_lease_store *store = nullptr;
		int rc = gwcore_lease_open(&store, ("sqlite:" + file).c_str(), nullptr);
		if (rc != 0)
			return std::string("open: ") + gwcore_lease_strerror(rc) + ": " +
			       gwcore_lease_errmsg(nullptr);
		std::unique_ptr<gwcore_lease_store, int (*)(gwcore_lease_store *)> closer(
		        store, gwcore_lease_close);
		crash_config cfg;
		auto c = cfg.c();
		gwcore_lease_pool *pool = nullptr;
		if ((rc = gwcore_lease_attach(store, &c, &pool)) != 0)
			return std::string("attach: ") + gwcore_lease_strerror(rc);
		if (gwcore_lease_unrestored_count(pool) != 0)
			return "a lease was not restored";
		uint64_t seq = gwcore_lease_last_seq(store);
		if (seq < must_have)
			return "durable change " + std::to_string(must_have) +
			       " lost: the store is at " + std::to_string(seq);
		if (seq > verified_seq && (history.empty() || seq > history.rbegin()->first))
			return "the store is at " + std::to_string(seq) +
			       ", beyond every announced change";
		auto want = model(seq);
		auto got = stored_leases(store, "crash");
		std::set<std::string> addresses;
		for (auto &[owner, a] : got)
			if (!addresses.insert(a.substr(0, a.find(' '))).second)
				return "address " + a + " held twice";
		if (got.size() != want.size())
			return std::to_string(got.size()) + " leases recorded, " +
			       std::to_string(want.size()) + " expected at change " +
			       std::to_string(seq);
		for (auto &[owner, a] : want) {
			auto it = got.find(owner);
			if (it == got.end())
				return "lease of " + owner + " lost (change " +
				       std::to_string(seq) + "): " + story(owner);
			if (a != "?" && it->second.substr(0, it->second.find(' ')) != a)
				return "owner " + owner + " holds " + it->second + ", announced " +
				       a;
		}
		std::string agree = pool_agrees(store, pool, "crash");
		if (!agree.empty())
			return agree;
		*seq_out = seq;
		if (probe) {
			// Allocations go on: a new owner gets an address nobody holds.
			in46_addr any{};
			any.len = 4;
			gwcore_lease l;
			rc = gwcore_lease_alloc(pool, "probe", 5, &any, 0, &l);
			if (rc != 0 && rc != -211)
				return std::string("allocation after restart: ") +
				       gwcore_lease_strerror(rc);
			if (rc == 0 && addresses.count(text_of(l.addr))) {
				return "probe got the held address " + text_of(l.addr);
			}
			if (rc == 0 && gwcore_lease_release(pool, "probe", 5, nullptr) != 0)
				return "release after restart failed";
			*probed_seq = gwcore_lease_last_seq(store);
		}
		return "";
	}
};

TEST_F(LeaseCrash, KilledAtRandomMomentsLosesNothingDurable)
{
	const long runs = env_long("GW_LEASE_CRASH_KILLS", 40);
	const unsigned long seed = static_cast<unsigned long>(
	        env_long("GW_LEASE_CRASH_SEED",
	                 std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
	std::printf("crash test: %ld runs, GW_LEASE_CRASH_SEED=%lu\n", runs, seed);
	std::mt19937_64 rng(seed);
	auto uniform = [&](long lo, long hi) {
		return std::uniform_int_distribution<long>(lo, hi)(rng);
	};
	std::map<std::string, int> tally;
	long last_gen = 0;
	for (long run = 0; run < runs; ++run) {
		kill_kind kind = static_cast<kill_kind>(run % 5);
		bool group = uniform(0, 2) != 0;
		long snapshot_at = kind == power_cut ? uniform(0, 4000) : -1;
		long fail_sync_at = kind == sync_failure ? uniform(0, 40) : -1;
		Driver d({CRASH_DRIVER_PATH, path, group ? "group" : "sync", std::to_string(rng()),
		          std::to_string(uniform(1, 64)), std::to_string(snapshot_at),
		          std::to_string(fail_sync_at), kind == sync_failure ? "3000" : "-1"});
		end_run(d, kind, group, rng);
		d.finish(3000);
		// The passes that fold the change log into the snapshot ran in
		// the killed driver (which never closed): its generation moved on.
		if (snapshot_gen(path) > last_gen)
			++tally["runs in which a pass ended"];
		save_lines(d.out, "run-" + std::to_string(run));
		copy_taken = false;
		absorb(d.out);
		if (HasFatalFailure())
			return;
		// What the kill hit, for the summary.
		bool opened = false, flushing = false, failed = false;
		for (const std::string &line : d.out.lines) {
			opened = opened || line[0] == 'O';
			flushing = line[0] == 'F' ? true : line[0] == 'D' ? false : flushing;
			failed = failed || line[0] == 'E';
		}
		++tally[!opened    ? "during open or restore"
		        : failed   ? "after a failed sync"
		        : flushing ? "during a flush"
		                   : "while serving"];
		if (kind == sync_failure) {
			EXPECT_TRUE(failed)
			        << "run " << run << ": the failed sync was not reported";
		}
		if (copy_taken) {
			std::string copy = dir.file("copy.db");
			std::filesystem::copy_file(
			        path + ".snapshot", copy,
			        std::filesystem::copy_options::overwrite_existing);
			std::filesystem::remove(copy + "-wal");
			if (std::filesystem::exists(path + ".snapshot-wal"))
				std::filesystem::copy_file(path + ".snapshot-wal", copy + "-wal");
			uint64_t s = 0;
			std::string fault = check_store(copy, durable_at_copy, &s, false);
			ASSERT_EQ(fault, "")
			        << "power-cut copy of run " << run << " (seed " << seed << ")";
			++tally["power-cut copies checked"];
			std::filesystem::remove(copy);
			std::filesystem::remove(copy + "-wal");
		}
		uint64_t seq = 0, probed = 0;
		std::string fault = check_store(path, durable, &seq, true, &probed);
		ASSERT_EQ(fault, "") << "after run " << run << " (seed " << seed << ")";
		// Changes beyond the store's state were lost (not durable): their
		// numbers are given again, first to the probe's two changes, which
		// are in the store and change no lease.
		history.erase(history.upper_bound(seq), history.end());
		base = model(seq);
		history.clear();
		verified_seq = probed;
		durable = probed;
		// The check's own close folded the log: the generation the next
		// run starts from.
		last_gen = snapshot_gen(path);
	}
	for (auto &[what, n] : tally)
		std::printf("  %-26s %d\n", what.c_str(), n);
	if (runs >= 20) {
		EXPECT_GT(tally["runs in which a pass ended"], runs / 10)
		        << "the kills did not land among compactions";
		EXPECT_GT(tally["during open or restore"], 0) << "no kill hit a restore";
		EXPECT_GT(tally["during a flush"], 0) << "no kill hit a flush";
		EXPECT_GT(tally["after a failed sync"], 0) << "no sync failed";
		EXPECT_GT(tally["power-cut copies checked"], 0) << "no power-cut copy";
	}
}

// One record of the pool with lifetimes: a lease (held 0) or an address held
// down for its last owner (held 1), with its end; addr "?" for a lease whose
// allocation was cut by the kill.
struct record {
	std::string addr;
	int held = 0;
	int64_t end = 0;
	bool operator==(const record &o) const
	{
		return addr == o.addr && held == o.held && end == o.end;
	}
};

std::string text(const record &r)
{
	return r.addr + (r.held ? " held until " : " until ") + std::to_string(r.end);
}

// One announced change with a lifetime: 'A' allocation, 'N' renewal, 'R'
// release, all at clock; 'K' a tick at clock, whose changes have the numbers
// from its key up to last (complete) and ended the records of ended.
struct timed_change {
	char kind = 0;
	std::string owner;
	std::string addr = "?";
	int64_t end = 0;
	int64_t clock = 0;
	uint64_t last = 0;
	bool complete = false;
	std::vector<std::string> ended;
};

constexpr int64_t lifetime_us = int64_t(crash_lifetime_s) * 1000000;
constexpr int64_t hold_down_us = int64_t(crash_hold_down_s) * 1000000;

// The records after the changes up to a store's sequence number: certain
// ones, and, when that number falls inside a tick, the records the tick may
// have ended (before and after), of which exactly `taken` were.
struct timed_model {
	std::map<std::string, record> records;
	std::map<std::string, std::pair<record, std::optional<record>>> maybe;
	uint64_t taken = 0;
	// Every rule an announced change broke ("" when none).
	std::string fault;
};

class LeaseCrashLifetimes : public ::testing::Test
{
      protected:
	TempDir dir;
	std::string path = dir.file("crash.db");
	std::map<std::string, record> base;
	std::map<uint64_t, timed_change> history;
	uint64_t durable = 0, verified_seq = 0, durable_at_copy = 0;
	bool copy_taken = false;
	// The clock of the last T line, and the latest of all (the next run
	// starts there or later; the test opens the store at it).
	int64_t clock = crash_clock_start_us, latest = crash_clock_start_us;
	// Of the whole test: records the ticks ended, and ticks of a full slice.
	uint64_t ended_total = 0, full_slices = 0;

	void absorb(const run_output &out)
	{
		uint64_t tick_key = 0, pending = 0;
		for (const std::string &line : out.lines) {
			auto w = words(line);
			ASSERT_FALSE(w.empty());
			const std::string &k = w[0];
			if (k == "T") {
				int64_t t = std::stoll(w[1]);
				ASSERT_GE(t, clock) << "the driver's clock went back";
				clock = t;
				latest = std::max(latest, t);
			} else if (k == "O") {
				EXPECT_EQ(std::stoull(w[1]), verified_seq)
				        << "restore saw another state";
			} else if (k == "A" || k == "N" || k == "R") {
				pending = std::stoull(w[1]);
				timed_change c;
				c.kind = k[0];
				c.owner = w[2];
				c.clock = clock;
				c.end = k == "R" ? clock + hold_down_us : clock + lifetime_us;
				history[pending] = c;
			} else if (k == "a" || k == "n") {
				// One change each, numbered as announced, ending a lifetime
				// after the clock it was made at.
				ASSERT_EQ(std::stoull(w[1]), pending) << line;
				timed_change &c = history[pending];
				ASSERT_EQ(c.owner, w[2]) << line;
				c.addr = w[3];
				EXPECT_EQ(std::stoll(w[4]), clock + lifetime_us) << line;
			} else if (k == "r") {
				history[pending].addr = w[3];
			} else if (k == "x") {
				history.erase(std::stoull(w[1]));
			} else if (k == "K") {
				tick_key = std::stoull(w[1]);
				timed_change c;
				c.kind = 'K';
				c.clock = clock;
				history[tick_key] = c;
			} else if (k == "c") {
				history[tick_key].ended.push_back(w[1]);
			} else if (k == "k") {
				timed_change &c = history[tick_key];
				c.last = std::stoull(w[1]);
				c.complete = true;
				EXPECT_EQ(c.ended.size(), c.last + 1 - tick_key)
				        << "a tick's changes are not the records it ended";
				EXPECT_LE(c.ended.size(), size_t(GWCORE_LEASE_RECLAIM_SLICE));
				ended_total += c.ended.size();
				full_slices += c.ended.size() == GWCORE_LEASE_RECLAIM_SLICE;
				if (c.last < tick_key)
					history.erase(tick_key); // changed nothing
			} else if (k == "D") {
				durable = std::max<uint64_t>(durable, std::stoull(w[1]));
			} else if (k == "P") {
				copy_taken = true;
				durable_at_copy = durable;
			}
		}
	}

	// What a tick at clock makes of r (nullopt: gone), and whether it may.
	static std::optional<record> ended(const record &r, int64_t at)
	{
		if (r.held)
			return std::nullopt;
		return record{r.addr, 1, at + hold_down_us};
	}

	timed_model model(uint64_t seq) const
	{
		timed_model m;
		m.records = base;
		auto &st = m.records;
		auto note = [&](const std::string &f) {
			if (m.fault.empty())
				m.fault = f;
		};
		for (auto &[s, c] : history) {
			if (s > seq)
				break;
			std::string at = " (change " + std::to_string(s) + ")";
			switch (c.kind) {
			case 'A':
				// No other record may have the address: a lease, an
				// expired one not reclaimed, or a hold.
				if (c.addr != "?")
					for (auto &[o, r] : st)
						if (o != c.owner && r.addr == c.addr)
							note(c.owner + " given " + c.addr + " of " +
							     o + ": " + text(r) + at);
				// Its own lease, expired or not, comes back renewed.
				if (auto it = st.find(c.owner); it != st.end() &&
				                                !it->second.held && c.addr != "?" &&
				                                it->second.addr != c.addr)
					note(c.owner + " allocating again got another address" +
					     at);
				if (auto it = st.find(c.owner);
				    it != st.end() && it->second.held && it->second.end > c.clock &&
				    c.addr != "?" && it->second.addr != c.addr)
					note(c.owner + " got " + c.addr + ", not its held " +
					     it->second.addr + at);
				st[c.owner] = record{c.addr, 0, c.end};
				break;
			case 'N': {
				auto it = st.find(c.owner);
				if (it == st.end() || it->second.held || it->second.end <= c.clock)
					note(c.owner + " renewed without a live lease" + at);
				else
					it->second.end = c.end;
				break;
			}
			case 'R': {
				auto it = st.find(c.owner);
				if (it == st.end() || it->second.held)
					note(c.owner + " released without a lease" + at);
				else
					it->second = record{it->second.addr, 1, c.end};
				break;
			}
			case 'K': {
				if (c.complete && c.last <= seq) {
					std::set<std::string> gone(c.ended.begin(), c.ended.end());
					for (const std::string &o : c.ended) {
						auto it = st.find(o);
						if (it == st.end()) {
							note("a tick ended the record " + o +
							     " has not" + at);
							continue;
						}
						if (it->second.end > c.clock)
							note("a tick ended " + o + "'s " +
							     text(it->second) + " early, at " +
							     std::to_string(c.clock) + at);
						if (auto e = ended(it->second, c.clock))
							it->second = *e;
						else
							st.erase(it);
					}
					// A tick that was not full leaves nothing past its end.
					if (c.ended.size() < GWCORE_LEASE_RECLAIM_SLICE)
						for (auto &[o, r] : st)
							if (r.end <= c.clock && !gone.count(o))
								note("a tick at " +
								     std::to_string(c.clock) +
								     " left " + o + "'s " +
								     text(r) + at);
					break;
				}
				// The store's number falls inside this tick (the kill cut it
				// or its batch was not made durable whole): some of the
				// records due then were ended, as many as it has numbers.
				m.taken = seq + 1 - s;
				for (auto &[o, r] : st)
					if (r.end <= c.clock &&
					    (!c.complete ||
					     std::count(c.ended.begin(), c.ended.end(), o)))
						m.maybe[o] = {r, ended(r, c.clock)};
				for (auto &[o, r] : m.maybe)
					st.erase(o);
				break;
			}
			}
		}
		return m;
	}

	struct record_walk {
		std::map<std::string, record> records;
		bool twice = false;
	};
	static int collect(const gwcore_lease *l, void *ctx)
	{
		auto &w = *static_cast<record_walk *>(ctx);
		std::string owner(reinterpret_cast<const char *>(l->owner), l->owner_len);
		w.twice |=
		        !w.records.emplace(owner, record{text_of(l->addr), l->held, l->expires_us})
		                 .second;
		return 0;
	}

	static int64_t read_clock(void *ctx)
	{
		return *static_cast<int64_t *>(ctx);
	}

	// Check the store at file against the history at the latest clock; ""
	// when it holds. With probe, allocations go on and the store's records
	// after them become the base of the next run.
	std::string check_store(const std::string &file, uint64_t must_have, bool probe)
	{
		int64_t now = latest;
		gwcore_lease_options opts;
		gwcore_lease_options_init(&opts);
		opts.clock_us = read_clock;
		opts.clock_ctx = &now;
		gwcore_lease_store *store = nullptr;
		int rc = gwcore_lease_open(&store, ("sqlite:" + file).c_str(), &opts);
		if (rc != 0)
			return std::string("open: ") + gwcore_lease_strerror(rc) + ": " +
			       gwcore_lease_errmsg(nullptr);
		std::unique_ptr<gwcore_lease_store, int (*)(gwcore_lease_store *)> closer(
		        store, gwcore_lease_close);
		crash_config cfg;
		auto c = cfg.c(crash_lifetime_s, crash_hold_down_s);
		gwcore_lease_pool *pool = nullptr;
		if ((rc = gwcore_lease_attach(store, &c, &pool)) != 0)
			return std::string("attach: ") + gwcore_lease_strerror(rc) + ": " +
			       gwcore_lease_errmsg(store);
		if (gwcore_lease_unrestored_count(pool) != 0)
			return "a lease was not restored";
		uint64_t seq = gwcore_lease_last_seq(store);
		if (seq < must_have)
			return "durable change " + std::to_string(must_have) +
			       " lost: the store is at " + std::to_string(seq);
		// The highest number announced: a tick cut before its end may have
		// used up to a slice of them.
		uint64_t announced = verified_seq;
		if (!history.empty()) {
			auto &[key, last] = *history.rbegin();
			announced = last.kind != 'K' ? key
			            : last.complete  ? last.last
			                             : key + GWCORE_LEASE_RECLAIM_SLICE - 1;
		}
		if (seq > announced)
			return "the store is at " + std::to_string(seq) +
			       ", beyond every announced change";
		timed_model m = model(seq);
		if (!m.fault.empty())
			return m.fault;
		record_walk w;
		if ((rc = gwcore_lease_foreach(store, "crash", collect, &w)) != 0)
			return std::string("listing: ") + gwcore_lease_strerror(rc);
		if (w.twice)
			return "an owner with two records";
		std::map<std::string, std::string> by_addr;
		for (auto &[owner, r] : w.records)
			if (auto [it, fresh] = by_addr.emplace(r.addr, owner); !fresh)
				return "address " + r.addr + " recorded for " + it->second +
				       " and " + owner;
		// Every record as the changes up to seq give it, exactly.
		uint64_t taken = 0;
		std::set<std::string> owners;
		for (auto &[o, r] : w.records)
			owners.insert(o);
		for (auto &[o, r] : m.records)
			owners.insert(o);
		for (auto &[o, r] : m.maybe)
			owners.insert(o);
		for (const std::string &o : owners) {
			auto got = w.records.find(o);
			std::string have = got == w.records.end() ? "none" : text(got->second);
			auto match = [&](const record &want) {
				return got != w.records.end() && got->second.held == want.held &&
				       got->second.end == want.end &&
				       (want.addr == "?" || want.addr == got->second.addr);
			};
			if (auto mb = m.maybe.find(o); mb != m.maybe.end()) {
				auto &[before, after] = mb->second;
				bool as_before = match(before);
				bool as_after = after ? match(*after) : got == w.records.end();
				if (!as_before && !as_after)
					return o + " has " + have + ", neither " + text(before) +
					       " nor what a tick makes of it (change " +
					       std::to_string(seq) + ")";
				taken += as_after;
				continue;
			}
			auto want = m.records.find(o);
			if (want == m.records.end()) {
				if (got != w.records.end())
					return o + " has " + have + ", no change gave it (change " +
					       std::to_string(seq) + ")";
				continue;
			}
			if (!match(want->second))
				return o + " has " + have + ", acknowledged " + text(want->second) +
				       " (change " + std::to_string(seq) + ")";
		}
		if (taken != m.taken)
			return "the cut tick ended " + std::to_string(taken) + " records, its " +
			       std::to_string(m.taken) + " changes say otherwise";
		// The pool's members in use are exactly the records' addresses:
		// leases, expired ones not reclaimed yet, and held addresses.
		const ippool *p = gwcore_lease_ippool(pool);
		size_t in_use = 0;
		for (uint32_t i = 0; i < p->listsize; ++i) {
			const ippool_member *mem = &p->members[i];
			if (!mem->inuse)
				continue;
			++in_use;
			if (!by_addr.count(text_of(mem->addr)))
				return "member " + text_of(mem->addr) + " in use without a record";
		}
		if (in_use != by_addr.size())
			return std::to_string(by_addr.size()) + " records, " +
			       std::to_string(in_use) +
			       " members in use: a record's address is free";
		// Only live leases are found.
		for (auto &[o, r] : w.records) {
			gwcore_lease l;
			rc = gwcore_lease_find_owner(pool, o.data(), o.size(), &l);
			bool live = !r.held && r.end > now;
			if (live ? rc != 0 || text_of(l.addr) != r.addr : rc != GWCORE_LEASE_ENOENT)
				return "find_owner(" + o + ") answered " +
				       gwcore_lease_strerror(rc) + " for " + text(r) + " at " +
				       std::to_string(now);
		}
		if (!probe)
			return "";
		// A held address goes to nobody else (an owner never seen before),
		// and back to its owner.
		const std::string intruder = "intruder" + std::to_string(seq);
		for (auto &[o, r] : w.records) {
			if (!r.held || r.end <= now)
				continue;
			in46_addr a = addr_of(r.addr);
			bool stat = (ntohl(a.v4.s_addr) & 0xffffff00u) == 0x0a100000u;
			gwcore_lease l;
			rc = gwcore_lease_alloc(pool, intruder.data(), intruder.size(), &a,
			                        stat ? 1 : 0, &l);
			if (rc == 0 && text_of(l.addr) == r.addr)
				return "the held " + r.addr + " of " + o +
				       " given to another owner";
			if (stat && rc != IPPOOL_SYSTEM_FAILURE)
				return "a static request for the held " + r.addr + " answered " +
				       gwcore_lease_strerror(rc);
			if (rc == 0 && gwcore_lease_release(pool, intruder.data(), intruder.size(),
			                                    nullptr) != 0)
				return "release after restart failed";
			rc = gwcore_lease_alloc(pool, o.data(), o.size(), &a, stat ? 1 : 0, &l);
			if (rc != 0 || text_of(l.addr) != r.addr ||
			    l.expires_us != now + lifetime_us)
				return o + " asking again within its hold got " +
				       (rc == 0 ? text_of(l.addr) : gwcore_lease_strerror(rc)) +
				       ", not its " + r.addr;
			break; // one of each is enough per run
		}
		in46_addr any{};
		any.len = 4;
		gwcore_lease l;
		rc = gwcore_lease_alloc(pool, "probe", 5, &any, 0, &l);
		if (rc != 0 && rc != IPPOOL_ALL_DYNAMIC_ADDRESSES_OCCUPIED)
			return std::string("allocation after restart: ") +
			       gwcore_lease_strerror(rc);
		if (rc == 0) {
			auto mine = w.records.find("probe");
			bool was_held = mine != w.records.end() && mine->second.held &&
			                mine->second.end > now;
			// Its own record's address (a hold that ran out but was not
			// ended yet included) may come back; must, within the hold.
			auto holder = by_addr.find(text_of(l.addr));
			if (was_held ? text_of(l.addr) != mine->second.addr
			             : holder != by_addr.end() && holder->second != "probe")
				return "the probe got " + text_of(l.addr) +
				       (was_held ? ", not its held " + mine->second.addr
				                 : " of " + holder->second);
			if (gwcore_lease_release(pool, "probe", 5, nullptr) != 0)
				return "release after restart failed";
		}
		record_walk after;
		if ((rc = gwcore_lease_foreach(store, "crash", collect, &after)) != 0)
			return std::string("listing: ") + gwcore_lease_strerror(rc);
		base = after.records;
		verified_seq = gwcore_lease_last_seq(store);
		return "";
	}
};

TEST_F(LeaseCrashLifetimes, KilledDuringReclaimLosesNothingAndEndsNothingTwice)
{
	const long runs = env_long("GW_LEASE_CRASH_KILLS", 40);
	const unsigned long seed = static_cast<unsigned long>(
	        env_long("GW_LEASE_CRASH_SEED",
	                 std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
	std::printf("crash test with lifetimes: %ld runs, GW_LEASE_CRASH_SEED=%lu\n", runs, seed);
	std::mt19937_64 rng(seed);
	auto uniform = [&](long lo, long hi) {
		return std::uniform_int_distribution<long>(lo, hi)(rng);
	};
	const kill_kind kinds[] = {kill_in_reclaim, kill_any_time,   power_cut_in_reclaim,
	                           kill_at_flush,   kill_in_reclaim, sync_failure_in_reclaim,
	                           kill_in_restore, power_cut,       sync_failure};
	std::map<std::string, int> tally;
	for (long run = 0; run < runs; ++run) {
		kill_kind kind = kinds[run % std::size(kinds)];
		bool group = uniform(0, 2) == 0;
		if (kind == power_cut_in_reclaim || kind == sync_failure_in_reclaim)
			group = (run / long(std::size(kinds))) % 2 == 1; // the first in sync mode
		long snapshot_at = kind == power_cut ? uniform(0, 4000) : -1;
		long fail_sync_at = kind == sync_failure ? uniform(0, 40) : -1;
		const char *in_tick = kind == kill_in_reclaim           ? "kill"
		                      : kind == power_cut_in_reclaim    ? "copy"
		                      : kind == sync_failure_in_reclaim ? "sync"
		                                                        : "-";
		bool aimed = *in_tick != '-';
		// The next run starts where the last clock was or up to 1.5
		// lifetimes later (then many leases are due at once); one with a
		// fault aimed at a tick past every end, so that its first ticks end
		// every record, a slice at a time.
		int64_t start =
		        latest + uniform(0, 999999) +
		        (aimed ? lifetime_us + hold_down_us : uniform(0, 3 * lifetime_us / 2));
		Driver d({CRASH_DRIVER_PATH, path, group ? "group" : "sync", std::to_string(rng()),
		          std::to_string(uniform(1, 64)), std::to_string(snapshot_at),
		          std::to_string(fail_sync_at),
		          kind == sync_failure || aimed ? "3000" : "-1", std::to_string(start),
		          in_tick});
		switch (kind) {
		case kill_in_reclaim:
		case sync_failure_in_reclaim:
			break; // killed, or failed, in its tick
		case power_cut_in_reclaim:
			d.wait_for("P", 1, 5000);
			d.wait_for("D", static_cast<int>(uniform(1, 50)), 1000);
			d.kill_now();
			break;
		default:
			end_run(d, kind, group, rng);
			break;
		}
		d.finish(3000);
		save_lines(d.out, "lifetime-run-" + std::to_string(run));
		copy_taken = false;
		latest = std::max(latest, start);
		clock = start;
		absorb(d.out);
		if (HasFatalFailure())
			return;
		bool opened = false, flushing = false, ticking = false, failed = false;
		bool armed = false, hit = false;
		for (const std::string &line : d.out.lines) {
			opened = opened || line[0] == 'O';
			flushing = line[0] == 'F' ? true : line[0] == 'D' ? false : flushing;
			ticking = line[0] == 'K' ? true : line[0] == 'k' ? false : ticking;
			failed = failed || line[0] == 'E';
			armed = armed || line[0] == 'Z';
			hit = hit || (armed && ticking && (line[0] == 'E' || line[0] == 'P'));
		}
		++tally[!opened   ? "during open or restore"
		        : failed  ? (ticking ? "a failed sync in a reclaim" : "after a failed sync")
		        : ticking ? "during a reclaim"
		        : flushing ? "during a flush"
		                   : "while serving"];
		if (kind == sync_failure) {
			EXPECT_TRUE(failed)
			        << "run " << run << ": the failed sync was not reported";
		}
		if (aimed && armed) {
			// The fault came in the tick it was aimed at: the kill before
			// the tick's end, the copy before one of its writes.
			bool killed =
			        WIFSIGNALED(d.out.status) && WTERMSIG(d.out.status) == SIGKILL;
			if (kind == kill_in_reclaim) {
				EXPECT_TRUE(killed && ticking)
				        << "run " << run << ": no kill in the tick";
				tally["killed inside a slice"] += killed && ticking;
			} else if (!group) {
				// In group mode the tick writes and syncs nothing; the
				// copy or the failure comes at the next flush.
				EXPECT_TRUE(hit) << "run " << run << ": the fault missed the tick";
				tally[kind == power_cut_in_reclaim
				              ? "copies taken inside a tick"
				              : "failed syncs inside a tick"] += hit;
			}
		}
		if (copy_taken) {
			std::string copy = dir.file("copy.db");
			std::filesystem::copy_file(
			        path + ".snapshot", copy,
			        std::filesystem::copy_options::overwrite_existing);
			std::filesystem::remove(copy + "-wal");
			if (std::filesystem::exists(path + ".snapshot-wal"))
				std::filesystem::copy_file(path + ".snapshot-wal", copy + "-wal");
			std::string fault = check_store(copy, durable_at_copy, false);
			ASSERT_EQ(fault, "")
			        << "power-cut copy of run " << run << " (seed " << seed << ")";
			++tally["power-cut copies checked"];
			std::filesystem::remove(copy);
			std::filesystem::remove(copy + "-wal");
		}
		std::string fault = check_store(path, durable, true);
		ASSERT_EQ(fault, "") << "after run " << run << " (seed " << seed << ")";
		history.clear();
		durable = verified_seq;
	}
	for (auto &[what, n] : tally)
		std::printf("  %-26s %d\n", what.c_str(), n);
	std::printf("  records ended by ticks     %llu (%llu full slices)\n",
	            static_cast<unsigned long long>(ended_total),
	            static_cast<unsigned long long>(full_slices));
	if (runs >= 20) {
		EXPECT_GT(tally["killed inside a slice"], 0) << "no kill hit a reclaim";
		EXPECT_GT(tally["copies taken inside a tick"], 0) << "no power cut hit a reclaim";
		EXPECT_GT(ended_total, 0u) << "no tick ended a record";
	}
}

} // namespace
