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
enum kill_kind { kill_any_time, kill_at_flush, kill_in_restore, power_cut, sync_failure };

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
	for (long run = 0; run < runs; ++run) {
		kill_kind kind = static_cast<kill_kind>(run % 5);
		bool group = uniform(0, 2) != 0;
		long snapshot_at = kind == power_cut ? uniform(0, 4000) : -1;
		long fail_sync_at = kind == sync_failure ? uniform(0, 40) : -1;
		Driver d({CRASH_DRIVER_PATH, path, group ? "group" : "sync", std::to_string(rng()),
		          std::to_string(uniform(1, 64)), std::to_string(snapshot_at),
		          std::to_string(fail_sync_at), kind == sync_failure ? "3000" : "-1"});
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
		case sync_failure:
			break; // runs until its sync fails
		}
		d.finish(3000);
		if (const char *log = std::getenv("GW_LEASE_CRASH_LOG")) {
			// Every run's lines, for replaying a failure by hand.
			FILE *f = std::fopen(
			        (std::string(log) + "/run-" + std::to_string(run)).c_str(), "w");
			for (const std::string &line : d.out.lines)
				std::fprintf(f, "%s\n", line.c_str());
			std::fclose(f);
		}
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
	}
	for (auto &[what, n] : tally)
		std::printf("  %-26s %d\n", what.c_str(), n);
	if (runs >= 20) {
		EXPECT_GT(tally["during open or restore"], 0) << "no kill hit a restore";
		EXPECT_GT(tally["during a flush"], 0) << "no kill hit a flush";
		EXPECT_GT(tally["after a failed sync"], 0) << "no sync failed";
		EXPECT_GT(tally["power-cut copies checked"], 0) << "no power-cut copy";
	}
}

} // namespace
