// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's connection: one libpq connection whose every wait
// is bounded by a deadline, statements that throw DbError, and the server's
// side of the bounds for each session. Internal to the store.
#ifndef GW_LEASE_PG_DB_H
#define GW_LEASE_PG_DB_H

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace gwpg
{

using Clock = std::chrono::steady_clock;

// A failed statement. lost is true when the connection is gone or being
// closed by the server (the outcome of an open transaction is then unknown);
// expired when the node's ownership ran out at the database.
struct DbError : std::runtime_error {
	bool lost;
	bool expired = false;
	std::string code; // the SQLSTATE, "" when the server sent none
	DbError(const std::string &what, bool is_lost) : std::runtime_error(what), lost(is_lost)
	{
	}
};

struct ResultDeleter {
	void operator()(PGresult *r) const
	{
		PQclear(r);
	}
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A field of a result as text ("" for NULL), and whether it is NULL.
std::string value(const Result &r, int row, int col);
bool isnull(const Result &r, int row, int col);

// A server text as one line: libpq's messages run over several lines
// ("...failed: ...\n\tIs the server running...?"), and an answer is one line.
std::string one_line(const std::string &s);

// msg as one line into err (at most errlen bytes, NUL-terminated).
void put_error(char *err, size_t errlen, const std::string &msg);

// A line of the store's log on standard error.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Why a connection could not be made, as a refusal (see pg_db.cpp).
std::string connect_refusal(const std::string &why);

// Milliseconds until until, negative once it passed.
long long ms_left(Clock::time_point until);

// One libpq connection with statements that throw DbError. Every wait is
// bounded by the deadline the caller set (set_deadline): the connection is
// made and every statement runs without blocking, polling the socket until
// the deadline, and a connection that has not answered by then is dropped.
// The server's own timeouts (statement_timeout, lock_timeout) end what it
// is still running; a server that does not run at all (paused, or a network
// that holds its packets) is what the client's deadline is for.
class Db
{
      public:
	Db() = default;
	Db(const Db &) = delete;
	Db &operator=(const Db &) = delete;
	~Db()
	{
		close();
	}
	void close();
	bool up() const
	{
		return conn_ && PQstatus(conn_) == CONNECTION_OK;
	}
	// Whether the server answered the last connect with a refusal that
	// trying again cannot change: a password missing or refused, a role or
	// a database it does not have, no entry for the client in pg_hba.conf.
	// A server starting up, shutting down or full is tried again.
	bool refused_for_good() const
	{
		return refused_for_good_;
	}
	// The server process serving this connection, 0 when there is none.
	int backend_pid() const
	{
		return conn_ ? PQbackendPID(conn_) : 0;
	}
	// The moment by which every call below answers; bound_ms names the
	// bound in the message of a call that ran out of it.
	void set_deadline(Clock::time_point until, unsigned bound_ms)
	{
		deadline_ = until;
		bound_ms_ = bound_ms;
	}
	Clock::time_point deadline() const
	{
		return deadline_;
	}

	// Connect once, waiting wait_ms at most and never past the deadline;
	// false with why in err (one line).
	bool connect(const std::string &uri, unsigned wait_ms, std::string &err);

	Result exec(const char *sql, const std::vector<std::string> &params = {})
	{
		return run(sql, &params);
	}
	// Statements sent together and answered together, in one round trip
	// (libpq's pipeline mode): queue each, then sync() sends them all and
	// reads every answer by the deadline. The results come in the order
	// queued; the first failure is thrown once every answer up to the
	// sync is read (the server skips what follows a failure), and a
	// connection lost or out of time is dropped, as for exec. A queued
	// statement is prepared on the connection the first time it is
	// queued there (in the same round trip), and only bound and run after
	// that: planning each statement anew cost the server about as much as
	// running it. sql must be a string that lives as long as the program
	// (a literal): it names the prepared statement.
	void queue(const char *sql, const std::vector<std::string> &params = {});
	std::vector<Result> sync();
	// End the transaction. Sent as a plain query: it has no parameters.
	void commit()
	{
		run("COMMIT", nullptr);
	}
	// Several statements without parameters (the schema steps, settings).
	void script(const char *sql)
	{
		run(sql, nullptr);
	}
	// Roll back whatever is open; never throws. A connection that cannot
	// do it by the deadline is dropped, which ends its transaction too.
	void rollback();

      private:
	bool start(const std::string &uri, unsigned wait_ms, std::string &err);
	bool wait_socket(short ev, Clock::time_point until);
	[[noreturn]] void timed_out();
	[[noreturn]] void broke();
	void send(const char *sql, const std::vector<std::string> *params);
	Result receive();
	void flush();
	void await_result();
	Result run(const char *sql, const std::vector<std::string> *params);
	[[noreturn]] void check(const Result &r);

	PGconn *conn_ = nullptr;
	Clock::time_point deadline_ = Clock::time_point::max();
	bool refused_for_good_ = false;
	// What the pipeline holds, not yet synced: for each result to read,
	// the name of the statement it prepares ("" for a statement run).
	std::vector<std::string> queued_;
	// The statements prepared on this connection, by their text, and those
	// whose preparation is queued.
	std::unordered_map<const char *, std::string> prepared_;
	std::unordered_map<const char *, std::string> preparing_;
	unsigned statements_ = 0; // names given on this connection, each once
	unsigned bound_ms_ = 0;
};

// The server's side of the bounds of a node's session (pg_db.cpp): how long
// a request waits for a lock, and the settings of every session.
unsigned lock_ms_of(unsigned request_ms);
std::string session_settings(unsigned request_ms);

// Connect a node's session, trying again until deadline (and never past the
// call's own); false with why in err when it could not.
bool connect_session(Db &db, const std::string &uri, unsigned connect_timeout_s,
                     unsigned request_ms, Clock::time_point deadline, std::string &err);

} // namespace gwpg

#endif
