// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Misuse of a PostgreSQL store in a checked build, against the test
// program's own server: a second thread entering the store while a first
// waits inside gwcore_pgstore_submit() on a lock another client holds, and
// the store used after gwcore_pgstore_close().
#include "lease_pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "misuse.h"
#include "pg_server.h"

namespace
{

gwcore_pgstore *open_store(const std::string &uri, const std::string &pool)
{
	gwcore_pgstore_config c{};
	c.size = sizeof(c);
	c.uri = uri.c_str();
	c.node = "a";
	c.pool = pool.c_str();
	c.prefix = "10.0.0.0/24";
	c.block_len = 26;
	c.ttl_ms = 60000;
	c.connect_timeout_s = 2;
	gwcore_pgstore *s = nullptr;
	char err[512] = "";
	if (gwcore_pgstore_open(&s, &c, err, sizeof(err)) != 0)
		ADD_FAILURE() << err;
	return s;
}

gwcore_pgstore_op alloc_op(const char *owner)
{
	gwcore_pgstore_op op{};
	op.kind = GWCORE_PGSTORE_ALLOC;
	op.owner = owner;
	return op;
}

struct Case {
	const char *func;
	void (*call)(gwcore_pgstore *);
};

const Case calls[] = {
        {"gwcore_pgstore_submit",
         [](gwcore_pgstore *s) {
	         gwcore_pgstore_op op = alloc_op("b");
	         gwcore_pgstore_result r{};
	         (void)gwcore_pgstore_submit(s, &op, &r, 1);
         }},
        {"gwcore_pgstore_tick", [](gwcore_pgstore *s) { (void)gwcore_pgstore_tick(s); }},
        {"gwcore_pgstore_tick_due_ms",
         [](gwcore_pgstore *s) { (void)gwcore_pgstore_tick_due_ms(s); }},
        {"gwcore_pgstore_get_stats",
         [](gwcore_pgstore *s) {
	         gwcore_pgstore_stats st{};
	         st.size = sizeof(st);
	         (void)gwcore_pgstore_get_stats(s, &st);
         }},
        {"gwcore_pgstore_close", [](gwcore_pgstore *s) { gwcore_pgstore_close(s); }},
};

// In the child: the store, a second client holding the lease table locked in
// its open transaction, a first thread whose submit waits on that lock (seen
// by the server as a lock not granted), then the second thread's call.
TEST(PgMisuse, ASecondThreadInsideOneStoreEndsTheProcess)
{
	ASSERT_NE(test_server, nullptr);
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		std::string uri = test_server->fresh_database();
		Ending e = run_to_end([&](int say) {
			gwcore_pgstore *s = open_store(uri, "p");
			PGconn *locker = PQconnectdb(uri.c_str());
			if (!s || PQstatus(locker) != CONNECTION_OK)
				_exit(3);
			PQclear(PQexec(locker, "BEGIN"));
			PGresult *r = PQexec(locker,
			                     "LOCK TABLE gwlease_leases IN ACCESS EXCLUSIVE MODE");
			if (PQresultStatus(r) != PGRES_COMMAND_OK)
				_exit(4);
			PQclear(r);
			say_handle(say, s);
			std::thread first([s] {
				gwcore_pgstore_op op = alloc_op("a");
				gwcore_pgstore_result res{};
				(void)gwcore_pgstore_submit(s, &op, &res, 1);
			});
			PGconn *watcher = PQconnectdb(uri.c_str());
			for (;;) {
				PGresult *w = PQexec(
				        watcher, "SELECT count(*) FROM pg_locks WHERE NOT granted");
				bool waiting = PQresultStatus(w) == PGRES_TUPLES_OK &&
				               std::string(PQgetvalue(w, 0, 0)) != "0";
				PQclear(w);
				if (waiting)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			c.call(s);
		});
		EXPECT_TRUE(e.aborted()) << "status " << e.status << ", stderr " << e.err;
		EXPECT_EQ(
		        e.err,
		        std::string("gwcore: ") + c.func + ": PostgreSQL store " + e.said +
		                " entered while another thread is inside gwcore_pgstore_submit\n");
	}
}

using PgMisuseDeathTest = ForkedDeathTest;

// Closed in the parent; the child, forked with the same addresses, calls on
// the closed store.
TEST_F(PgMisuseDeathTest, AStoreUsedAfterCloseEndsTheProcess)
{
	ASSERT_NE(test_server, nullptr);
	std::string uri = test_server->fresh_database();
	for (const Case &c : calls) {
		SCOPED_TRACE(c.func);
		gwcore_pgstore *s = open_store(uri, "p");
		ASSERT_NE(s, nullptr);
		gwcore_pgstore_close(s);
		EXPECT_EXIT(
		        {
			        alarm(10);
			        c.call(s);
			        std::_Exit(0);
		        },
		        testing::KilledBySignal(SIGABRT),
		        "^" +
		                misuse_line(c.func, "PostgreSQL store", s,
		                            "used after its close by gwcore_pgstore_close") +
		                "$");
	}
}

} // namespace
