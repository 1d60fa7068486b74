// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A store's own descriptors of its database file and SQLite's locks. POSIX
// locks belong to a process and a file: closing any descriptor of the file
// drops every one the process holds on it, SQLite's included. A writer that
// lost its SHARED lock that way no longer keeps other processes from
// checkpointing and deleting its write-ahead log when they close, and every
// change it makes after that goes to a log no one will read.
//
// Each case runs a writer store (synchronous) in a child process of its own,
// with acknowledged leases; in that process other stores of the same file
// are opened, refused and closed; then gwpool leases, in a process of its
// own, reads the file and exits; the writer makes more acknowledged changes
// and is killed (SIGKILL). The write-ahead log must be the writer's own file
// throughout, and the reopened store must hold exactly every acknowledged
// lease.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gwcore/lease.h>

#include "lease_helpers.h"
#include "run_program.h"

namespace
{

// What the writer's process does beside the writer: "" when every step
// answered as it must, else what did not.
using Event = std::function<std::string(const std::string &file)>;

std::string sqlite_uri(const std::string &file)
{
	return "sqlite:" + file;
}

gwcore_lease_options options(bool read_only, bool create)
{
	gwcore_lease_options o;
	gwcore_lease_options_init(&o);
	o.durability = GWCORE_LEASE_SYNC;
	o.read_only = read_only ? 1 : 0;
	o.create = create ? 1 : 0;
	return o;
}

// A reader of the file opened, its leases read, and closed.
std::string reader_opened_and_closed(const std::string &file, size_t leases)
{
	gwcore_lease_options o = options(true, false);
	gwcore_lease_store *reader = nullptr;
	int rc = gwcore_lease_open(&reader, sqlite_uri(file).c_str(), &o);
	if (rc != 0)
		return "read-only open: " + std::to_string(rc) + " " + gwcore_lease_errmsg(nullptr);
	size_t n = stored_leases(reader).size();
	rc = gwcore_lease_close(reader);
	if (n != leases)
		return "the reader read " + std::to_string(n) + " leases, not " +
		       std::to_string(leases);
	return rc == 0 ? "" : "closing the reader: " + std::to_string(rc);
}

// A second writer of the file, refused as busy without a handle.
std::string second_writer_refused(const std::string &file)
{
	gwcore_lease_options o = options(false, false);
	gwcore_lease_store *second = reinterpret_cast<gwcore_lease_store *>(&o);
	int rc = gwcore_lease_open(&second, sqlite_uri(file).c_str(), &o);
	if (rc != GWCORE_LEASE_EBUSY || second != nullptr) {
		if (rc == 0)
			gwcore_lease_close(second);
		return "second writer: " + std::to_string(rc) + ", not " +
		       std::to_string(GWCORE_LEASE_EBUSY) + " without a handle";
	}
	return "";
}

// A read-only open refused after the file itself was opened: a symbolic link
// in place of the rollback journal beside it.
std::string reader_refused(const std::string &file)
{
	std::string journal = file + "-journal";
	if (symlink("/nonexistent/journal", journal.c_str()) != 0)
		return "symlink: " + std::string(std::strerror(errno));
	gwcore_lease_options o = options(true, false);
	gwcore_lease_store *reader = reinterpret_cast<gwcore_lease_store *>(&o);
	int rc = gwcore_lease_open(&reader, sqlite_uri(file).c_str(), &o);
	std::string msg = gwcore_lease_errmsg(nullptr);
	unlink(journal.c_str());
	std::string want = journal + ": not a regular file: refused";
	if (rc != GWCORE_LEASE_EOPEN || reader != nullptr || msg != want) {
		if (rc == 0)
			gwcore_lease_close(reader);
		return "refused reader: " + std::to_string(rc) + " \"" + msg + "\", not " +
		       std::to_string(GWCORE_LEASE_EOPEN) + " \"" + want + "\"";
	}
	return "";
}

// The write-ahead log's size, -1 when it is not there.
long long wal_size(const std::string &file)
{
	struct stat st;
	return lstat((file + "-wal").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

ino_t wal_inode(const std::string &file)
{
	struct stat st;
	return lstat((file + "-wal").c_str(), &st) == 0 ? st.st_ino : 0;
}

void say(int fd, const std::string &line)
{
	std::string l = line + "\n";
	if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
		_exit(4);
}

constexpr int first_leases = 3, later_leases = 3;

std::string owner_of(int n)
{
	return "imsi26201000000000" + std::to_string(n) + "/5";
}

// The writer's process: acknowledged leases ("a OWNER ADDRESS"), the event,
// "ready", then after the test's "go" more of them, "done", and it waits to
// be killed. A step that answers otherwise: "E WHAT", exit 1.
[[noreturn]] void writer_process(const std::string &file, bool before_first_change,
                                 const Event &event, int out, int in)
{
	auto fail = [&](const std::string &what) {
		say(out, "E " + what);
		_exit(1);
	};
	gwcore_lease_options o = options(false, true);
	gwcore_lease_store *store = nullptr;
	int rc = gwcore_lease_open(&store, sqlite_uri(file).c_str(), &o);
	if (rc != 0)
		fail("open: " + std::to_string(rc) + " " + gwcore_lease_errmsg(nullptr));
	if (before_first_change) {
		std::string e = event(file);
		if (!e.empty())
			fail(e);
	}
	PoolConfig cfg = PoolConfig::of("10.1.0.0/24");
	gwcore_lease_pool_config c = cfg.c();
	gwcore_lease_pool *pool = nullptr;
	if ((rc = gwcore_lease_attach(store, &c, &pool)) != 0)
		fail("attach: " + std::to_string(rc));
	auto alloc = [&](int n) {
		std::string owner = owner_of(n);
		in46_addr any = addr_of("0.0.0.0");
		gwcore_lease l;
		int r = gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0, &l);
		if (r != 0)
			fail("alloc " + owner + ": " + std::to_string(r));
		say(out, "a " + owner + " " + text_of(l.addr));
	};
	for (int n = 0; n < first_leases; ++n)
		alloc(n);
	if (!before_first_change) {
		std::string e = event(file);
		if (!e.empty())
			fail(e);
	}
	say(out, "ready");
	char go;
	if (read(in, &go, 1) != 1)
		_exit(5);
	for (int n = first_leases; n < first_leases + later_leases; ++n)
		alloc(n);
	say(out, "done");
	for (;;)
		pause();
}

// Lines from a child's output, each waited for 10 s at most.
class LineReader
{
      public:
	explicit LineReader(int fd) : fd_(fd)
	{
	}
	std::string next()
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		for (;;) {
			size_t nl = buf_.find('\n');
			if (nl != std::string::npos) {
				std::string line = buf_.substr(0, nl);
				buf_.erase(0, nl + 1);
				return line;
			}
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			                    deadline - std::chrono::steady_clock::now())
			                    .count();
			pollfd p{fd_, POLLIN, 0};
			if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
				throw std::runtime_error("no line from the writer within 10 s");
			char chunk[256];
			ssize_t n = read(fd_, chunk, sizeof(chunk));
			if (n <= 0)
				throw std::runtime_error("the writer's output ended after \"" +
				                         buf_ + "\"");
			buf_.append(chunk, static_cast<size_t>(n));
		}
	}

      private:
	int fd_;
	std::string buf_;
};

// The leases of the file as gwpool leases lists them, run in a process of
// its own as an operator would (owner -> address).
std::map<std::string, std::string> listed(const std::string &file)
{
	ProgramResult r = run_program(GWPOOL_PATH, {"leases", "--store", sqlite_uri(file)});
	if (r.exit_status != 0)
		throw std::runtime_error("gwpool leases failed (status " +
		                         std::to_string(r.exit_status) + "): " + r.err);
	// "POOL ADDRESS OWNER KIND TAKEN SEQ"
	std::map<std::string, std::string> leases;
	for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
		end = r.out.find('\n', at);
		if (end == std::string::npos)
			end = r.out.size();
		std::string line = r.out.substr(at, end - at);
		size_t a = line.find(' '), o = line.find(' ', a + 1), k = line.find(' ', o + 1);
		if (k == std::string::npos)
			throw std::runtime_error("gwpool leases wrote " + line);
		leases[line.substr(o + 1, k - o - 1)] = line.substr(a + 1, o - a - 1);
	}
	return leases;
}

// Readers and refused writers of the file opened and closed by several
// threads at once, as a program with a store per thread would.
std::string from_threads(const std::string &file, size_t leases)
{
	std::vector<std::string> results(16);
	std::vector<std::thread> threads;
	for (size_t t = 0; t < results.size(); ++t)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 100 && results[t].empty(); ++i)
				results[t] = t % 2 ? second_writer_refused(file)
				                   : reader_opened_and_closed(file, leases);
		});
	for (std::thread &th : threads)
		th.join();
	for (const std::string &r : results)
		if (!r.empty())
			return r;
	return "";
}

struct Case {
	const char *name;
	bool before_first_change;
	Event event;
};

void PrintTo(const Case &k, std::ostream *os)
{
	*os << k.name;
}

class Descriptors : public ::testing::TestWithParam<Case>
{
};

TEST_P(Descriptors, OtherStoresOfTheProcessLeaveTheWritersLocks)
{
	const Case &k = GetParam();
	TempDir dir;
	std::string file = dir.file("leases.db");
	int to_test[2], to_writer[2];
	ASSERT_EQ(pipe2(to_test, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(to_writer, O_CLOEXEC), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		writer_process(file, k.before_first_change, k.event, to_test[1], to_writer[0]);
	close(to_test[1]);
	close(to_writer[0]);
	struct Reap {
		pid_t pid;
		~Reap()
		{
			if (pid > 0) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
	} reap{pid};

	LineReader lines(to_test[0]);
	std::map<std::string, std::string> acked;
	auto read_until = [&](const std::string &end) {
		for (std::string l = lines.next(); l != end; l = lines.next()) {
			ASSERT_EQ(l.rfind("a ", 0), 0u) << l;
			size_t sp = l.find(' ', 2);
			acked[l.substr(2, sp - 2)] = l.substr(sp + 1);
		}
	};
	ASSERT_NO_FATAL_FAILURE(read_until("ready"));
	ASSERT_EQ(acked.size(), static_cast<size_t>(first_leases));

	ino_t wal = wal_inode(file);
	ASSERT_NE(wal, 0u);
	ASSERT_GT(wal_size(file), 0);
	// Another process reads the file and closes its connection: with the
	// writer's locks in place it is not the last connection, and leaves
	// the log alone.
	EXPECT_EQ(listed(file), acked);
	EXPECT_EQ(wal_inode(file), wal) << "the write-ahead log was deleted under the writer";

	ASSERT_EQ(write(to_writer[1], "g", 1), 1);
	ASSERT_NO_FATAL_FAILURE(read_until("done"));
	ASSERT_EQ(acked.size(), static_cast<size_t>(first_leases + later_leases));
	EXPECT_EQ(wal_inode(file), wal) << "the write-ahead log was deleted under the writer";

	ASSERT_EQ(kill(pid, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
	reap.pid = -1;
	close(to_test[0]);
	close(to_writer[1]);

	// Every acknowledged lease is there, and nothing else.
	gwcore_lease_options o = options(true, false);
	gwcore_lease_store *store = nullptr;
	ASSERT_EQ(gwcore_lease_open(&store, sqlite_uri(file).c_str(), &o), 0)
	        << gwcore_lease_errmsg(nullptr);
	EXPECT_EQ(stored_leases(store), acked);
	EXPECT_EQ(gwcore_lease_close(store), 0);
}

const Case cases[] = {
        {"ReaderClosed", false,
         [](const std::string &f) { return reader_opened_and_closed(f, first_leases); }},
        // Before any change the log is empty, and the reader's open checks
        // the whole file through a connection of its own.
        {"ReaderClosedBeforeFirstChange", true,
         [](const std::string &f) {
	         if (wal_size(f) != 0)
		         return "the log holds " + std::to_string(wal_size(f)) +
		                " bytes before the first change";
	         return reader_opened_and_closed(f, 0);
         }},
        {"SecondWriterRefused", false, second_writer_refused},
        {"ReaderRefused", false, reader_refused},
        {"FromThreads", false, [](const std::string &f) { return from_threads(f, first_leases); }},
        {"AllOfThem", false,
         [](const std::string &f) {
	         std::string e = second_writer_refused(f);
	         if (e.empty())
		         e = reader_refused(f);
	         if (e.empty())
		         e = reader_opened_and_closed(f, first_leases);
	         if (e.empty())
		         e = second_writer_refused(f);
	         return e;
         }},
};

INSTANTIATE_TEST_SUITE_P(Lease, Descriptors, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// A writer store of another process (the crash test's driver making no
// change): its exit status and output.
std::pair<int, std::string> writer_of_another_process(const std::string &file)
{
	ProgramResult r = run_program(CRASH_DRIVER_PATH, {file, "sync", "1", "1", "-1", "-1", "0"});
	return {r.exit_status, r.out};
}

// Descriptors of this process naming file.
int descriptors_of(const std::string &file)
{
	int n = 0;
	std::string real = std::filesystem::canonical(file).string();
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		if (std::filesystem::read_symlink(e.path(), ec).string() == real)
			++n;
	}
	return n;
}

// A writer closed while a reader of its process still has the file open
// (opened before or after it): the reader keeps its lock, the writer's lock
// is given up for another process's writer and for a new one of this
// process, the reader reads on, and once the last store is closed no
// descriptor of the file is left.
TEST(LeaseDescriptors, WriterClosedBesideAReader)
{
	for (bool reader_first : {true, false}) {
		SCOPED_TRACE(reader_first ? "reader opened first" : "writer opened first");
		TempDir dir;
		std::string file = dir.file("leases.db");
		gwcore_lease_options wo = options(false, true), ro = options(true, false);
		gwcore_lease_store *writer = nullptr, *reader = nullptr;
		ASSERT_EQ(gwcore_lease_open(&writer, sqlite_uri(file).c_str(), &wo), 0);
		PoolConfig cfg = PoolConfig::of("10.1.0.0/24");
		gwcore_lease_pool_config c = cfg.c();
		gwcore_lease_pool *pool = nullptr;
		ASSERT_EQ(gwcore_lease_attach(writer, &c, &pool), 0);
		std::map<std::string, std::string> acked;
		for (int n = 0; n < 2; ++n) {
			std::string owner = owner_of(n);
			in46_addr any = addr_of("0.0.0.0");
			gwcore_lease l;
			ASSERT_EQ(gwcore_lease_alloc(pool, owner.data(), owner.size(), &any, 0, &l),
			          0);
			acked[owner] = text_of(l.addr);
		}
		std::string seq = std::to_string(gwcore_lease_last_seq(writer));
		if (reader_first) {
			// The reader's descriptor is read-only: the writer reopened
			// below opens one for writing beside it.
			ASSERT_EQ(gwcore_lease_close(writer), 0);
			ASSERT_EQ(gwcore_lease_open(&reader, sqlite_uri(file).c_str(), &ro), 0);
			ASSERT_EQ(gwcore_lease_open(&writer, sqlite_uri(file).c_str(), &wo), 0);
		} else {
			ASSERT_EQ(gwcore_lease_open(&reader, sqlite_uri(file).c_str(), &ro), 0);
		}
		ino_t wal = wal_inode(file);
		ASSERT_NE(wal, 0u);
		ASSERT_EQ(gwcore_lease_close(writer), 0);
		// The reader's SHARED lock is still in place: gwpool's connection
		// is not the last one and leaves the log alone.
		EXPECT_EQ(listed(file), acked);
		EXPECT_EQ(wal_inode(file), wal)
		        << "the write-ahead log was deleted under the reader";

		EXPECT_EQ(writer_of_another_process(file),
		          std::make_pair(0, "S\nO " + seq + "\nD " + seq + "\n"));
		gwcore_lease_store *again = nullptr;
		ASSERT_EQ(gwcore_lease_open(&again, sqlite_uri(file).c_str(), &wo), 0)
		        << gwcore_lease_errmsg(nullptr);
		EXPECT_EQ(stored_leases(again, "pool0"), acked);
		EXPECT_EQ(gwcore_lease_close(again), 0);

		EXPECT_EQ(stored_leases(reader, "pool0"), acked);
		EXPECT_EQ(gwcore_lease_close(reader), 0);
		EXPECT_EQ(descriptors_of(file), 0);
	}
}

} // namespace
