// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A PostgreSQL server of the test program's own (tests/support/pg-server.sh):
// made in a temporary folder, run by an unprivileged user, reachable only
// through a Unix socket there, stopped and removed by stop() or the
// destructor, and by the script's guard when the test program dies.
#ifndef GW_TEST_PG_SERVER_H
#define GW_TEST_PG_SERVER_H

#include <string>
#include <vector>

class PgServer
{
      public:
	// Start a server; throws std::runtime_error with the reason when it
	// cannot (the test then fails, it never skips).
	PgServer();
	~PgServer();
	PgServer(const PgServer &) = delete;
	PgServer &operator=(const PgServer &) = delete;

	// The connection URI of the database "gw".
	const std::string &uri() const
	{
		return uri_;
	}
	// A URI of a fresh, empty database of this server.
	std::string fresh_database();
	// Run SQL in database db (default gw) through psql; the rows, fields
	// separated by '|'. Throws on failure.
	std::vector<std::string> sql(const std::string &query, const std::string &db = "gw") const;
	void stop();

	// Faults of the server, each waited for (pg-server.sh): halt stops it
	// cleanly, crash at once (as a crash), and resume starts it again on
	// its data; crash_restart stops
	// it at once and starts it again; pause stops (SIGSTOP) every process
	// of it and proceed lets them run again. Throw when the script fails.
	void halt();
	void crash();
	void resume();
	void crash_restart();
	void pause();
	void proceed();
	// The folder of its Unix socket.
	std::string socket_dir() const
	{
		return dir_ + "/sock";
	}

      private:
	void control(const char *what);

	std::string dir_, uri_;
	int databases_ = 0;
};

// The server that every test of a test program shares: started before its
// first test (when it cannot be, the tests fail), stopped after its last.
// Null outside the run of the tests.
extern PgServer *test_server;

#endif
