// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The PostgreSQL store's connection and its timeouts (pg_db.h).
#include "pg_db.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace gwpg
{

namespace
{

// Connection failures and server shutdowns (SQLSTATE classes 08 and 57P).
bool connection_state(const PGresult *r)
{
	const char *code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
	return code && (std::strncmp(code, "08", 2) == 0 || std::strncmp(code, "57P", 3) == 0);
}

// Whether a connection failure is the server's refusal for good, by its
// message (libpq gives no SQLSTATE for it; a server speaking another
// language is tried again until the deadline, as before).
bool final_refusal(const std::string &why)
{
	if (why.find("FATAL: ") == std::string::npos &&
	    why.find("fe_sendauth: ") == std::string::npos)
		return false;
	for (const char *text : {"authentication failed", "no password supplied", "does not exist",
	                         "no pg_hba.conf entry"})
		if (why.find(text) != std::string::npos)
			return true;
	return false;
}

} // namespace

std::string value(const Result &r, int row, int col)
{
	return PQgetisnull(r.get(), row, col) ? std::string() : PQgetvalue(r.get(), row, col);
}

bool isnull(const Result &r, int row, int col)
{
	return PQgetisnull(r.get(), row, col);
}

std::string one_line(const std::string &s)
{
	std::string out;
	for (char c : s) {
		bool blank = static_cast<unsigned char>(c) < ' ' || c == 0x7f || c == ' ';
		if (blank) {
			if (!out.empty() && out.back() != ' ')
				out += ' ';
		} else {
			out += c;
		}
	}
	while (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

void put_error(char *err, size_t errlen, const std::string &msg)
{
	if (err && errlen) {
		std::snprintf(err, errlen, "%s", one_line(msg).c_str());
	}
}

void log_line(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fputs("gwlease: ", stderr);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
	va_end(ap);
}

// A server that answered and refused (a password, a role or a database it
// does not know, no line of its pg_hba.conf for the client) gives its own
// message, which names what to mend; only a server that gave no answer is
// one that cannot be reached. libpq puts the server's message after the
// severity the server sent ("... failed: FATAL: ..."), and its own refusal
// to authenticate without the password the server asked for after
// "fe_sendauth: ".
std::string connect_refusal(const std::string &why)
{
	for (const char *mark : {"FATAL: ", "fe_sendauth: "}) {
		size_t at = why.rfind(mark);
		if (at != std::string::npos)
			return why.substr(at + std::strlen(mark));
	}
	return "cannot reach the database server: " + why;
}

long long ms_left(Clock::time_point until)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
	return left.count();
}

void Db::close()
{
	if (conn_)
		PQfinish(conn_);
	conn_ = nullptr;
	queued_.clear();
	prepared_.clear();
	preparing_.clear();
	statements_ = 0;
}

// Start a connection without blocking. Ours first, so that a value in the
// URI wins. The keepalives and the user timeout let a TCP connection whose
// peer is gone fail between requests instead of at the next one; a Unix
// socket ignores them.
bool Db::start(const std::string &uri, unsigned wait_ms, std::string &err)
{
	std::string timeout = std::to_string((wait_ms + 999) / 1000);
	std::string user_timeout = std::to_string(bound_ms_);
	const char *keys[] = {
	        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
	        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
	const char *vals[] = {timeout.c_str(),      "1",         "2",    "1", "3",
	                      user_timeout.c_str(), uri.c_str(), nullptr};
	conn_ = PQconnectStartParams(keys, vals, 1);
	if (!conn_)
		err = "out of memory";
	return conn_ != nullptr;
}

bool Db::connect(const std::string &uri, unsigned wait_ms, std::string &err)
{
	close();
	refused_for_good_ = false;
	Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
	unsigned bound = wait_ms;
	if (until > deadline_) {
		until = deadline_;
		bound = bound_ms_;
	}
	if (!start(uri, wait_ms, err))
		return false;
	PostgresPollingStatusType st = PGRES_POLLING_WRITING;
	while (PQstatus(conn_) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
	       st != PGRES_POLLING_FAILED) {
		short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
		if (!wait_socket(ev, until)) {
			err = "no answer from the database server within " + std::to_string(bound) +
			      " ms";
			close();
			return false;
		}
		st = PQconnectPoll(conn_);
	}
	if (PQstatus(conn_) != CONNECTION_OK) {
		err = one_line(PQerrorMessage(conn_));
		refused_for_good_ = PQconnectionNeedsPassword(conn_) || final_refusal(err);
		close();
		return false;
	}
	if (PQsetnonblocking(conn_, 1) != 0) {
		err = one_line(PQerrorMessage(conn_));
		close();
		return false;
	}
	PQsetNoticeProcessor(
	        conn_, [](void *, const char *) {}, nullptr);
	return true;
}

void Db::rollback()
{
	if (!up())
		return;
	try {
		run("ROLLBACK", nullptr);
	} catch (const DbError &) {
		close();
	}
}

// Wait until the socket is ready for ev or until passes; false when it
// passed. A socket in error counts as ready: libpq then says why.
bool Db::wait_socket(short ev, Clock::time_point until)
{
	for (;;) {
		long long left = ms_left(until);
		if (left <= 0)
			return false;
		pollfd p{PQsocket(conn_), ev, 0};
		int rc = poll(&p, 1, static_cast<int>(std::min(left, 60000LL)));
		if (rc > 0)
			return true;
		if (rc < 0 && errno != EINTR)
			return true;
	}
}

void Db::timed_out()
{
	close();
	throw DbError("no answer from the database server within " + std::to_string(bound_ms_) +
	                      " ms",
	              true);
}

void Db::broke()
{
	std::string msg = one_line(PQerrorMessage(conn_));
	close();
	throw DbError(msg.empty() ? "connection lost" : msg, true);
}

// Send sql (with params, or as a script when params is NULL) and flush it
// by the deadline.
void Db::send(const char *sql, const std::vector<std::string> *params)
{
	int sent;
	if (params) {
		std::vector<const char *> p;
		for (const auto &s : *params)
			p.push_back(s.c_str());
		sent = PQsendQueryParams(conn_, sql, static_cast<int>(p.size()), nullptr, p.data(),
		                         nullptr, nullptr, 0);
	} else {
		sent = PQsendQuery(conn_, sql);
	}
	if (!sent)
		broke();
	flush();
}

// Flush what libpq holds to the server by the deadline.
void Db::flush()
{
	for (;;) {
		int f = PQflush(conn_);
		if (f == 0)
			break;
		if (f < 0)
			broke();
		if (!wait_socket(POLLIN | POLLOUT, deadline_))
			timed_out();
		if (!PQconsumeInput(conn_))
			broke();
	}
}

// Wait by the deadline until a result can be taken without blocking.
void Db::await_result()
{
	while (PQisBusy(conn_)) {
		if (!wait_socket(POLLIN, deadline_))
			timed_out();
		if (!PQconsumeInput(conn_))
			broke();
	}
}

// Read every result until the deadline; throws the first failure.
Result Db::receive()
{
	Result first_error, last;
	for (;;) {
		await_result();
		PGresult *r = PQgetResult(conn_);
		if (!r)
			break;
		ExecStatusType st = PQresultStatus(r);
		if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !first_error)
			first_error.reset(r);
		else
			last.reset(r);
	}
	if (first_error)
		check(first_error);
	if (!last)
		broke();
	return last;
}

Result Db::run(const char *sql, const std::vector<std::string> *params)
{
	if (!conn_)
		throw DbError("not connected", true);
	if (ms_left(deadline_) <= 0)
		timed_out();
	send(sql, params);
	return receive();
}

void Db::queue(const char *sql, const std::vector<std::string> &params)
{
	if (!conn_)
		throw DbError("not connected", true);
	if (queued_.empty() && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
	    !PQenterPipelineMode(conn_))
		broke();
	auto known = prepared_.find(sql);
	std::string name;
	if (known != prepared_.end()) {
		name = known->second;
	} else {
		auto pending = preparing_.find(sql);
		if (pending != preparing_.end()) {
			name = pending->second;
		} else {
			name = "gwlease_" + std::to_string(++statements_);
			if (!PQsendPrepare(conn_, name.c_str(), sql, 0, nullptr))
				broke();
			preparing_[sql] = name;
			queued_.push_back(name);
		}
	}
	std::vector<const char *> p;
	for (const auto &x : params)
		p.push_back(x.c_str());
	// Queued in libpq's buffer; sync() sends it (libpq may send some
	// already when its buffer fills, which is as well).
	if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(p.size()), p.data(), nullptr,
	                         nullptr, 0))
		broke();
	queued_.emplace_back();
}

// Send the queued statements and a sync point; read the results of each
// (a NULL ends each statement's results), then the sync's. A statement after
// a failed one is not run (PGRES_PIPELINE_ABORTED); the first failure is
// thrown once the sync is read and the connection is out of pipeline mode,
// so that it can go on (a rollback) as after exec. A preparation that was
// not carried out is queued again the next time.
std::vector<Result> Db::sync()
{
	std::vector<std::string> items;
	items.swap(queued_);
	if (!conn_)
		throw DbError("not connected", true);
	if (ms_left(deadline_) <= 0)
		timed_out();
	if (!PQpipelineSync(conn_))
		broke();
	flush();
	std::vector<Result> out;
	Result first_error;
	for (const std::string &prepares : items) {
		Result last;
		for (;;) {
			await_result();
			PGresult *r = PQgetResult(conn_);
			if (!r)
				break;
			ExecStatusType st = PQresultStatus(r);
			if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK &&
			    st != PGRES_PIPELINE_ABORTED && !first_error)
				first_error.reset(r);
			else
				last.reset(r);
		}
		if (prepares.empty()) {
			out.push_back(std::move(last));
			continue;
		}
		for (auto it = preparing_.begin(); it != preparing_.end(); ++it)
			if (it->second == prepares) {
				if (last && PQresultStatus(last.get()) == PGRES_COMMAND_OK)
					prepared_.insert(*it);
				preparing_.erase(it);
				break;
			}
	}
	for (;;) {
		await_result();
		PGresult *r = PQgetResult(conn_);
		if (!r)
			broke();
		bool at_sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
		PQclear(r);
		if (at_sync)
			break;
	}
	if (!PQexitPipelineMode(conn_))
		broke();
	if (first_error)
		check(first_error);
	for (const Result &r : out)
		if (!r)
			broke();
	return out;
}

// Throw the statement's failure: the server's own words, without the
// statement and caret it may add; libpq's message where the server sent
// none.
void Db::check(const Result &r)
{
	const char *primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
	std::string msg = one_line(primary ? primary : PQresultErrorMessage(r.get()));
	if (msg.empty())
		msg = one_line(PQerrorMessage(conn_));
	DbError e(msg, PQstatus(conn_) != CONNECTION_OK || connection_state(r.get()));
	const char *code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
	e.code = code ? code : "";
	if (e.lost)
		close();
	throw e;
}

// The server's side of the bounds, for every session of a node: a
// statement ends within the request's bound, a lock is waited for a quarter
// of it (so that a request can try again after a lock held for a moment),
// and a session left idle inside a transaction (its node stopped, or cut
// off) is ended after half of it, so that the row locks it holds stop no
// other node for longer. The keepalives and the user timeout do for the
// server's side of a TCP connection what the connection parameters do for
// ours.
unsigned lock_ms_of(unsigned request_ms)
{
	return std::max(100u, request_ms / 4);
}

std::string session_settings(unsigned request_ms)
{
	std::string b = std::to_string(request_ms);
	return "SET statement_timeout = " + b +
	       "; SET lock_timeout = " + std::to_string(lock_ms_of(request_ms)) +
	       "; SET idle_in_transaction_session_timeout = " +
	       std::to_string(std::max(200u, request_ms / 2)) +
	       "; SET tcp_keepalives_idle = 2; SET tcp_keepalives_interval = 1; SET "
	       "tcp_keepalives_count = 3; SET tcp_user_timeout = " +
	       b;
}

bool connect_session(Db &db, const std::string &uri, unsigned connect_timeout_s,
                     unsigned request_ms, Clock::time_point deadline, std::string &err)
{
	deadline = std::min(deadline, db.deadline());
	for (;;) {
		if (db.connect(uri, connect_timeout_s * 1000, err)) {
			try {
				db.script(session_settings(request_ms).c_str());
			} catch (const DbError &e) {
				err = e.what();
				db.close();
				return false;
			}
			return true;
		}
		// A refusal that stays (a password, a role, a database): its
		// reason is the answer, not a timeout after trying it again
		// until the deadline.
		if (db.refused_for_good() ||
		    Clock::now() + std::chrono::milliseconds(100) >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

} // namespace gwpg
