// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's answers and waits under faults of the server, as a
// client of gwpool's shell sees them: one line per request, within its bound,
// while the server is stopped, paused (SIGSTOP), crashed and started again,
// or its tables are locked by another client idle in its transaction; normal
// answers once the fault is gone. And a node stopped inside a transaction
// holds the other nodes for no longer than the store's bounds.
#include "lease_pg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pg_server.h"

#ifndef GWPOOL_PATH
#error "GWPOOL_PATH names the gwpool program"
#endif

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The store's default request bound. gwpool's shell answers a line within
// two of them at worst (a tick that was under way, then the batch); the
// margin is for a loaded machine.
constexpr milliseconds request_bound{1500};
constexpr milliseconds answer_bound = 2 * request_bound + milliseconds(2000);

// One gwpool shell as a gateway node: lines in through a pipe, answers read
// one line at a time with a bound, the process stopped and continued by its
// id.
class Node
{
      public:
	explicit Node(const std::vector<std::string> &args)
	{
		int in[2], out[2];
		// Close-on-exec: a node started later must not hold this one's
		// input open.
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe");
		char errpath[] = "/tmp/gwpool-bounds-err.XXXXXX";
		int errfd = mkostemp(errpath, O_CLOEXEC);
		if (errfd < 0)
			throw std::runtime_error("mkstemp");
		errpath_ = errpath;
		pid_ = fork();
		if (pid_ < 0)
			throw std::runtime_error("fork");
		if (pid_ == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			dup2(errfd, 2);
			for (int fd : {in[0], in[1], out[0], out[1], errfd})
				::close(fd);
			std::vector<char *> argv;
			argv.push_back(const_cast<char *>(GWPOOL_PATH));
			for (const auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execv(GWPOOL_PATH, argv.data());
			_exit(127);
		}
		::close(in[0]);
		::close(out[1]);
		::close(errfd);
		in_ = in[1];
		out_ = out[0];
		signal(SIGPIPE, SIG_IGN);
	}
	~Node()
	{
		if (pid_ > 0) {
			kill(pid_, SIGCONT);
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (in_ >= 0)
			::close(in_);
		::close(out_);
		std::remove(errpath_.c_str());
	}
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;

	void send(const std::string &line)
	{
		std::string l = line + "\n";
		if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
			throw std::runtime_error("gwpool's input closed");
	}

	// The next line of output, or nullopt when none came within wait.
	std::optional<std::string> line(milliseconds wait)
	{
		Clock::time_point until = Clock::now() + wait;
		for (;;) {
			size_t nl = buf_.find('\n');
			if (nl != std::string::npos) {
				std::string l = buf_.substr(0, nl);
				buf_.erase(0, nl + 1);
				return l;
			}
			auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
			if (left.count() <= 0)
				return std::nullopt;
			pollfd p{out_, POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
				continue;
			char chunk[4096];
			ssize_t n = read(out_, chunk, sizeof(chunk));
			if (n <= 0)
				return std::nullopt;
			buf_.append(chunk, static_cast<size_t>(n));
		}
	}

	// Send a request and read its answer: the line and how long it took.
	struct Answer {
		std::optional<std::string> text;
		milliseconds took;
	};
	Answer ask(const std::string &request, milliseconds wait = answer_bound)
	{
		Clock::time_point sent = Clock::now();
		send(request);
		std::optional<std::string> l = line(wait);
		return {l, std::chrono::duration_cast<milliseconds>(Clock::now() - sent)};
	}

	// End its input, and return what it wrote after the last answer read
	// and its exit status (-1 when it did not exit within 10 s).
	std::pair<std::string, int> finish()
	{
		::close(in_);
		in_ = -1;
		std::string rest;
		while (std::optional<std::string> l = line(milliseconds(10000)))
			rest += *l + "\n";
		rest += buf_;
		int status = -1;
		for (int i = 0; i < 1000; i++) {
			int st = 0;
			if (waitpid(pid_, &st, WNOHANG) == pid_) {
				status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
				pid_ = -1;
				break;
			}
			std::this_thread::sleep_for(milliseconds(10));
		}
		return {rest, status};
	}

	void stop()
	{
		kill(pid_, SIGSTOP);
	}
	void cont()
	{
		kill(pid_, SIGCONT);
	}
	int pid() const
	{
		return pid_;
	}
	std::string log() const
	{
		std::string s;
		if (FILE *f = std::fopen(errpath_.c_str(), "r")) {
			char b[4096];
			size_t n;
			while ((n = std::fread(b, 1, sizeof(b), f)) > 0)
				s.append(b, n);
			std::fclose(f);
		}
		return s;
	}

      private:
	pid_t pid_ = -1;
	int in_ = -1, out_ = -1;
	std::string buf_, errpath_;
};

std::vector<std::string> node_args(const std::string &uri, const std::string &name)
{
	// A long ownership limit: a tick is rare, and no fault here lasts long
	// enough to fence a node.
	return {"shell", "--store",           uri,  "--node",     name, "--pool",
	        "p",     "--block",           "28", "--ttl",      "30", "--low-water",
	        "0",     "--connect-timeout", "1",  "10.0.0.0/24"};
}

// The database name of a URI of PgServer::fresh_database.
std::string db_of(const std::string &uri)
{
	size_t a = uri.find(":///") + 4;
	return uri.substr(a, uri.find('?') - a);
}

// Another client of the store's database (libpq), to hold locks.
class Client
{
      public:
	explicit Client(const std::string &uri) : conn_(PQconnectdb(uri.c_str()))
	{
		if (PQstatus(conn_) != CONNECTION_OK)
			throw std::runtime_error(std::string("client: ") + PQerrorMessage(conn_));
	}
	~Client()
	{
		PQfinish(conn_);
	}
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	void exec(const char *sql)
	{
		PGresult *r = PQexec(conn_, sql);
		bool ok = PQresultStatus(r) == PGRES_COMMAND_OK ||
		          PQresultStatus(r) == PGRES_TUPLES_OK;
		std::string why = PQresultErrorMessage(r);
		PQclear(r);
		if (!ok)
			throw std::runtime_error("client: " + why);
	}

      private:
	PGconn *conn_;
};

// Wait (10 s at most) until query gives want in database db.
bool wait_for(const std::string &db, const std::string &query, const std::string &want)
{
	for (int i = 0; i < 500; i++) {
		std::vector<std::string> rows = test_server->sql(query, db);
		if (rows.size() == 1 && rows[0] == want)
			return true;
		std::this_thread::sleep_for(milliseconds(20));
	}
	return false;
}

std::string no_such_socket_text(size_t text_max)
{
	// libpq's two-line message of a refused connection, as one line, and
	// cut as the result's text field cuts it.
	std::string t = "store unavailable: connection to server on socket \"" +
	                test_server->socket_dir() +
	                "/.s.PGSQL.5432\" failed: No such file or directory Is the server "
	                "running locally and accepting connections on that socket?";
	return "refused -1 " + t.substr(0, text_max);
}

TEST(PgBounds, EveryRequestOneAnswerLineWithinItsBoundWhateverTheServerDoes)
{
	// The result's text holds 127 bytes and its NUL.
	const size_t text_max = 127;
	std::unique_ptr<Client> holder;
	struct Fault {
		const char *name;
		std::function<void(const std::string &uri)> inject, undo;
		std::string refusal; // the exact answer of each request meanwhile
	} faults[] = {
	        {"stopped", [](const std::string &) { test_server->halt(); },
	         [](const std::string &) { test_server->resume(); }, no_such_socket_text(text_max)},
	        {"crashed", [](const std::string &) { test_server->crash(); },
	         [](const std::string &) { test_server->resume(); }, no_such_socket_text(text_max)},
	        // Over before the next request, which meets a connection the
	        // server broke.
	        {"restarted", [](const std::string &) { test_server->crash_restart(); },
	         [](const std::string &) {}, ""},
	        {"paused", [](const std::string &) { test_server->pause(); },
	         [](const std::string &) { test_server->proceed(); },
	         "refused -1 store unavailable: no answer from the database server within 1500 ms"},
	        {"tables locked by a client idle in its transaction",
	         [&holder](const std::string &uri) {
		         holder = std::make_unique<Client>(uri);
		         holder->exec(
		                 "BEGIN; LOCK TABLE gwlease_nodes, gwlease_blocks, gwlease_leases "
		                 "IN ACCESS EXCLUSIVE MODE");
	         },
	         [&holder](const std::string &) { holder.reset(); },
	         "refused -1 store unavailable: canceling statement due to lock timeout"},
	};
	for (const Fault &f : faults) {
		SCOPED_TRACE(f.name);
		std::string uri = test_server->fresh_database();
		Node a(node_args(uri, "a"));
		Node::Answer first = a.ask("alloc before");
		ASSERT_EQ(first.text, "ok 10.0.0.0") << a.log();

		f.inject(uri);
		if (!f.refusal.empty()) {
			// Each request its one line, within the bound; the next one
			// finds the client in step.
			for (const char *req :
			     {"alloc during", "find 10.0.0.0", "release before"}) {
				Node::Answer r = a.ask(req);
				EXPECT_EQ(r.text, f.refusal) << req << "\n" << a.log();
				EXPECT_LE(r.took, answer_bound) << req;
			}
		}
		f.undo(uri);

		// Normal answers at once: nothing of the refused requests was done.
		struct Step {
			const char *req, *answer;
		} after[] = {
		        {"find 10.0.0.0", "found 10.0.0.0 before"},
		        {"alloc during", "ok 10.0.0.1"},
		        {"release before", "ok 10.0.0.0"},
		        {"find 10.0.0.0", "none"},
		};
		for (const Step &s : after) {
			Node::Answer r = a.ask(s.req);
			EXPECT_EQ(r.text, s.answer) << s.req << "\n" << a.log();
			EXPECT_LE(r.took, answer_bound) << s.req;
		}
		auto [rest, status] = a.finish();
		EXPECT_EQ(rest, "") << "lines no request asked for";
		EXPECT_EQ(status, 0) << a.log();
		EXPECT_EQ(test_server->sql("SELECT addr, owner FROM gwlease_leases ORDER BY addr",
		                           db_of(uri)),
		          std::vector<std::string>{"10.0.0.1|during"});
	}
}

TEST(PgBounds, AServerMessageOfSeveralLinesIsAnsweredInOne)
{
	// A short ownership limit: the node gives up on a stopped server
	// quickly, so that its refusal comes within the bound on any code.
	std::string uri = test_server->fresh_database();
	std::vector<std::string> args = node_args(uri, "a");
	args[std::find(args.begin(), args.end(), "--ttl") - args.begin() + 1] = "0.3";
	Node a(args);
	ASSERT_EQ(a.ask("alloc before").text, "ok 10.0.0.0") << a.log();
	test_server->halt();
	for (const char *req : {"alloc during", "find 10.0.0.0", "release before"})
		EXPECT_EQ(a.ask(req).text, no_such_socket_text(127)) << req << "\n" << a.log();
	test_server->resume();
	EXPECT_EQ(a.ask("find 10.0.0.0").text, "found 10.0.0.0 before") << a.log();
	auto [rest, status] = a.finish();
	EXPECT_EQ(rest, "") << "lines no request asked for";
	EXPECT_EQ(status, 0) << a.log();
}

TEST(PgBounds, ANodeStoppedInsideATransactionHoldsTheOthersNoLongerThanTheBounds)
{
	std::string uri = test_server->fresh_database();
	std::string db = db_of(uri);
	// Three nodes, one block each, in the order they start.
	Node a(node_args(uri, "a"));
	ASSERT_EQ(a.ask("alloc a0").text, "ok 10.0.0.0") << a.log();
	Node b(node_args(uri, "b"));
	ASSERT_EQ(b.ask("alloc b0").text, "ok 10.0.0.16") << b.log();
	Node c(node_args(uri, "c"));
	ASSERT_EQ(c.ask("alloc c0").text, "ok 10.0.0.32") << c.log();

	// A slow insert of node a on the server: while it runs, node a is
	// stopped; the insert then ends and a's transaction stays open on the
	// server, holding the row it wrote, its node stopped before COMMIT.
	test_server->sql("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ "
	                 "BEGIN IF NEW.node = 'a' AND NEW.owner = 'shared' THEN "
	                 "PERFORM pg_sleep(1); END IF; RETURN NEW; END $$; "
	                 "CREATE TRIGGER slow_insert BEFORE INSERT ON gwlease_leases FOR EACH "
	                 "ROW EXECUTE FUNCTION slow_insert()",
	                 db);
	a.send("alloc shared");
	std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
	                       "' AND wait_event = 'PgSleep'";
	ASSERT_TRUE(wait_for(db, sleeping, "1"));
	a.stop();
	// The insert ended: the session is no longer busy (idle in its
	// transaction, or already ended by the server).
	ASSERT_TRUE(wait_for(db, sleeping, "0"));

	// The same subscriber asks node b (its peer sent the request again),
	// while node c goes on with its own: both within the bound, although
	// b's insert meets the row a's open transaction holds.
	std::thread other([&c] {
		Node::Answer r = c.ask("alloc c1");
		EXPECT_EQ(r.text, "ok 10.0.0.33");
		EXPECT_LE(r.took, answer_bound);
	});
	Node::Answer r = b.ask("alloc shared");
	other.join();
	EXPECT_EQ(r.text, "ok 10.0.0.17") << b.log();
	EXPECT_LE(r.took, answer_bound);

	// Node a, let run again, answers its request, which outlived its
	// bound, as not done; then as the database has it.
	a.cont();
	Node::Answer late = a.ask("alloc a1");
	EXPECT_EQ(late.text, "refused -1 store unavailable: no answer from the database server "
	                     "within 1500 ms")
	        << a.log();
	EXPECT_EQ(a.line(answer_bound), "ok 10.0.0.1") << a.log();
	EXPECT_EQ(a.ask("alloc shared").text, "ok 10.0.0.17") << a.log();
	for (Node *n : {&a, &b, &c}) {
		auto [rest, status] = n->finish();
		EXPECT_EQ(rest, "");
		EXPECT_EQ(status, 0) << n->log();
	}
	EXPECT_EQ(
	        test_server->sql("SELECT addr, owner, node FROM gwlease_leases ORDER BY addr", db),
	        (std::vector<std::string>{"10.0.0.0|a0|a", "10.0.0.1|a1|a", "10.0.0.16|b0|b",
	                                  "10.0.0.17|shared|b", "10.0.0.32|c0|c",
	                                  "10.0.0.33|c1|c"}));
}

// The library's calls with a bound of their own (request_timeout_ms) under
// the same faults: each returns within it, refusing with the exact text, and
// works normally once the fault is gone.
TEST(PgBounds, EveryCallOfTheLibraryReturnsWithinItsConfiguredBound)
{
	constexpr unsigned bound_ms = 800;
	const milliseconds margin(1000);
	std::unique_ptr<Client> holder;
	std::string sock_text = "connection to server on socket \"" + test_server->socket_dir() +
	                        "/.s.PGSQL.5432\" failed: No such file or directory Is the "
	                        "server running locally and accepting connections on that "
	                        "socket?";
	struct Fault {
		const char *name;
		std::function<void(const std::string &uri)> inject, undo;
		std::string refusal, open_refusal;
	} faults[] = {
	        {"stopped", [](const std::string &) { test_server->halt(); },
	         [](const std::string &) { test_server->resume(); },
	         ("store unavailable: " + sock_text).substr(0, 127),
	         "cannot reach the database server: " + sock_text},
	        {"paused", [](const std::string &) { test_server->pause(); },
	         [](const std::string &) { test_server->proceed(); },
	         "store unavailable: no answer from the database server within 800 ms",
	         // Open's bound: the connection wait and the request's.
	         "cannot reach the database server: no answer from the database server within "
	         "1800 ms"},
	        {"tables locked by a client idle in its transaction",
	         [&holder](const std::string &uri) {
		         holder = std::make_unique<Client>(uri);
		         holder->exec("BEGIN; LOCK TABLE gwlease_nodes, gwlease_blocks, "
		                      "gwlease_leases IN ACCESS EXCLUSIVE MODE");
	         },
	         [&holder](const std::string &) { holder.reset(); },
	         "store unavailable: canceling statement due to lock timeout",
	         "canceling statement due to lock timeout"},
	};
	for (const Fault &f : faults) {
		SCOPED_TRACE(f.name);
		std::string uri = test_server->fresh_database();
		auto config = [&uri](const char *node) {
			gwcore_pgstore_config c{};
			c.size = sizeof(c);
			c.uri = uri.c_str();
			c.node = node;
			c.pool = "p";
			c.prefix = "10.1.0.0/24";
			c.block_len = 28;
			c.ttl_ms = 30000;
			c.connect_timeout_s = 1;
			c.request_timeout_ms = bound_ms;
			return c;
		};
		gwcore_pgstore_config ca = config("a"), cb = config("b"), cc = config("c");
		gwcore_pgstore *a = nullptr, *c = nullptr;
		char err[512] = "";
		ASSERT_EQ(gwcore_pgstore_open(&a, &ca, err, sizeof(err)), 0) << err;
		// A node that closes during the fault.
		ASSERT_EQ(gwcore_pgstore_open(&c, &cc, err, sizeof(err)), 0) << err;
		auto alloc = [a](const char *owner) {
			gwcore_pgstore_op op{};
			op.kind = GWCORE_PGSTORE_ALLOC;
			op.owner = owner;
			gwcore_pgstore_result r{};
			int done = gwcore_pgstore_submit(a, &op, &r, 1);
			EXPECT_EQ(done, r.rc == 0 ? 1 : 0);
			char buf[64];
			return r.rc == 0 ? std::string("ok ") +
			                           inet_ntop(AF_INET, &r.addr.v4, buf, sizeof(buf))
			                 : "refused " + std::to_string(r.rc) + " " + r.text;
		};
		ASSERT_EQ(alloc("before"), "ok 10.1.0.0");

		f.inject(uri);
		// The calls in a thread of their own, so that a call that hangs
		// fails the test instead of holding it: the fault is undone
		// after the time they all have.
		struct Took {
			std::string what;
			milliseconds took, bound;
		};
		std::vector<Took> took;
		auto timed = [&took](const char *what, milliseconds bound, auto call) {
			Clock::time_point t0 = Clock::now();
			call();
			took.push_back({what,
			                std::chrono::duration_cast<milliseconds>(Clock::now() - t0),
			                bound});
		};
		auto calls = std::async(std::launch::async, [&] {
			timed("submit", milliseconds(bound_ms),
			      [&] { EXPECT_EQ(alloc("during"), "refused -1 " + f.refusal); });
			timed("tick", milliseconds(bound_ms),
			      [&] { EXPECT_EQ(gwcore_pgstore_tick(a), -1); });
			timed("open", milliseconds(1000 + bound_ms), [&] {
				gwcore_pgstore *b = nullptr;
				char why[512] = "";
				EXPECT_EQ(gwcore_pgstore_open(&b, &cb, why, sizeof(why)), -1);
				EXPECT_EQ(std::string(why), f.open_refusal);
				gwcore_pgstore_close(b);
			});
			timed("close", milliseconds(bound_ms), [&] { gwcore_pgstore_close(c); });
		});
		bool in_time = calls.wait_for(milliseconds(4 * bound_ms + 1000) + 4 * margin) ==
		               std::future_status::ready;
		EXPECT_TRUE(in_time) << "the calls did not return";
		f.undo(uri);
		calls.get();
		for (const Took &t : took)
			EXPECT_LE(t.took, t.bound + margin) << t.what;

		// Normal answers once the fault is gone; nothing of the refused
		// request was done.
		EXPECT_EQ(gwcore_pgstore_tick(a), 0);
		EXPECT_EQ(alloc("during"), "ok 10.1.0.1");
		Clock::time_point t0 = Clock::now();
		gwcore_pgstore_close(a);
		EXPECT_LE(Clock::now() - t0, milliseconds(bound_ms) + margin);
		EXPECT_EQ(test_server->sql("SELECT addr, owner FROM gwlease_leases ORDER BY addr",
		                           db_of(uri)),
		          (std::vector<std::string>{"10.1.0.0|before", "10.1.0.1|during"}));
	}
}

TEST(PgBounds, AListingWaitsForALockedTableNoLongerThanItsBound)
{
	std::string uri = test_server->fresh_database();
	{
		Node a(node_args(uri, "a"));
		ASSERT_EQ(a.ask("alloc before").text, "ok 10.0.0.0") << a.log();
		ASSERT_EQ(a.finish().second, 0);
	}
	auto listing = [&uri]() {
		Node l({"leases", "--store", uri});
		Clock::time_point t0 = Clock::now();
		auto [out, status] = l.finish();
		return std::make_tuple(out, status, l.log(),
		                       std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
	};
	Client holder(uri);
	holder.exec("BEGIN; LOCK TABLE gwlease_leases IN ACCESS EXCLUSIVE MODE");
	auto [out, status, err, took] = listing();
	EXPECT_EQ(out, "");
	EXPECT_EQ(status, 3) << "a store that could not be read";
	EXPECT_EQ(err, "gwpool: store refused: canceling statement due to lock timeout\n");
	// Its lock bound is 5 s.
	EXPECT_LE(took, milliseconds(5000 + 3000));
	holder.exec("ROLLBACK");
	auto [out2, status2, err2, took2] = listing();
	EXPECT_EQ(out2, "lease p 10.0.0.0 before dynamic a\npool p prefix=10.0.0.0/24 block=/28 "
	                "blocks=16 blocks_owned=0 leases=1 nodes_live=0\n");
	EXPECT_EQ(status2, 0) << err2;
}

TEST(PgBounds, ARequestBoundOutsideItsRangeIsRefusedAtOpen)
{
	std::string uri = test_server->fresh_database();
	struct Case {
		unsigned bound_ms;
		const char *refusal;
	} cases[] = {
	        {99, "request bound of 99 ms outside 100..600000"},
	        {600001, "request bound of 600001 ms outside 100..600000"},
	        {100, ""},
	        {600000, ""},
	};
	for (const Case &k : cases) {
		gwcore_pgstore_config c{};
		c.size = sizeof(c);
		c.uri = uri.c_str();
		c.node = "a";
		c.pool = "p";
		c.prefix = "10.1.0.0/24";
		c.block_len = 28;
		c.ttl_ms = 30000;
		c.connect_timeout_s = 1;
		c.request_timeout_ms = k.bound_ms;
		gwcore_pgstore *s = nullptr;
		char err[512] = "";
		int rc = gwcore_pgstore_open(&s, &c, err, sizeof(err));
		EXPECT_EQ(rc, *k.refusal ? -1 : 0) << k.bound_ms << ": " << err;
		EXPECT_EQ(std::string(err), k.refusal) << k.bound_ms;
		gwcore_pgstore_close(s);
	}
	EXPECT_EQ(test_server->sql("SELECT count(*) FROM gwlease_nodes WHERE expires > now()",
	                           db_of(uri)),
	          std::vector<std::string>{"0"});
}

} // namespace
