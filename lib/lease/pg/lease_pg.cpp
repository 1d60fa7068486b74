// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The lease store on PostgreSQL. The database holds the truth (leases,
// blocks and their owners, the nodes' ownership limits); a node's memory
// holds one ippool per block it owns, as a fast way of finding a free member,
// and is rebuilt from the database whenever it may disagree with it.
#include <gwcore/lease_pg.h>

#include <gwcore/ippool.h>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pg_schema.h"
#include "gw_guard.h"

namespace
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

// Connection failures and server shutdowns (SQLSTATE classes 08 and 57P).
bool connection_state(const PGresult *r)
{
	const char *code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
	return code && (std::strncmp(code, "08", 2) == 0 || std::strncmp(code, "57P", 3) == 0);
}

struct ResultDeleter {
	void operator()(PGresult *r) const
	{
		PQclear(r);
	}
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The address space of a pool, as 64-bit positions: an IPv4 address is its
// 32-bit number, an IPv6 /64 its first 64 bits.
struct Space {
	int v6 = 0;              // 1 for an IPv6 pool (members are /64s)
	unsigned width = 32;     // 32 (IPv4) or 64 (IPv6 /64s)
	unsigned prefix_len = 0; // the dynamic prefix's length, <= width
	unsigned block_len = 0;  // prefix_len..width
	uint64_t base = 0;       // first position of the prefix
	uint32_t blocks = 0;     // 2^(block_len - prefix_len), at most GWCORE_PGSTORE_MAX_BLOCKS
	// The static range: text as configured ("" none), and its parsed form.
	std::string static_text;
	in46_prefix stat{};
};

uint64_t position_of(const Space &sp, const in46_addr &a)
{
	if (!sp.v6) {
		return ntohl(a.v4.s_addr);
	}
	uint64_t p = 0;
	for (int i = 0; i < 8; i++)
		p = (p << 8) | a.v6.s6_addr[i];
	return p;
}

in46_addr addr_of(const Space &sp, uint64_t pos)
{
	in46_addr a{};
	if (!sp.v6) {
		a.len = 4;
		a.v4.s_addr = htonl(static_cast<uint32_t>(pos));
		return a;
	}
	a.len = 8;
	for (int i = 7; i >= 0; i--, pos >>= 8)
		a.v6.s6_addr[i] = static_cast<uint8_t>(pos & 0xff);
	return a;
}

// The text form kept in the database: an IPv4 address, an IPv6 /64 as its
// address with the last 64 bits zero, a static IPv6 address in full.
std::string text_of(const in46_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	const char *t = gwcore_pgstore_addr_text(&a, buf, sizeof(buf));
	return t ? t : "";
}

in46_addr parse_text(const std::string &t, bool is_static)
{
	in46_addr a{};
	if (inet_pton(AF_INET, t.c_str(), &a.v4) == 1) {
		a.len = 4;
	} else if (inet_pton(AF_INET6, t.c_str(), &a.v6) == 1) {
		a.len = is_static ? 16 : 8;
	}
	return a;
}

bool within_space(const Space &sp, uint64_t pos)
{
	unsigned shift = sp.width - sp.prefix_len;
	if (shift >= 64)
		return true;
	return (pos >> shift) == (sp.base >> shift);
}

uint32_t block_of(const Space &sp, uint64_t pos)
{
	return static_cast<uint32_t>((pos - sp.base) >> (sp.width - sp.block_len));
}

// A PostgreSQL array literal of texts; NULL entries for empty optionals.
std::string text_array(const std::vector<std::string> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		s += '"';
		for (char c : items[i]) {
			if (c == '"' || c == '\\')
				s += '\\';
			s += c;
		}
		s += '"';
	}
	return s + "}";
}

std::string int_array(const std::vector<long long> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		s += items[i] < 0 ? std::string("NULL") : std::to_string(items[i]);
	}
	return s + "}";
}

std::string bool_array(const std::vector<bool> &items)
{
	std::string s = "{";
	for (size_t i = 0; i < items.size(); i++) {
		if (i)
			s += ',';
		s += items[i] ? 't' : 'f';
	}
	return s + "}";
}

std::string one_line(const std::string &s);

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

// A server text as one line: libpq's messages run over several lines
// ("...failed: ...\n\tIs the server running...?"), and an answer is one line.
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

// Why a connection could not be made, as a refusal: a server that answered
// and refused (a password, a role or a database it does not know, no line of
// its pg_hba.conf for the client) gives its own message, which names what to
// mend; only a server that gave no answer is one that cannot be reached.
// libpq puts the server's message after the severity the server sent
// ("... failed: FATAL: ..."), and its own refusal to authenticate without
// the password the server asked for after "fe_sendauth: ".
std::string connect_refusal(const std::string &why)
{
	for (const char *mark : {"FATAL: ", "fe_sendauth: "}) {
		size_t at = why.rfind(mark);
		if (at != std::string::npos)
			return why.substr(at + std::strlen(mark));
	}
	return "cannot reach the database server: " + why;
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

long long ms_left(Clock::time_point until)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
	return left.count();
}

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
	~Db()
	{
		close();
	}
	void close()
	{
		if (conn_)
			PQfinish(conn_);
		conn_ = nullptr;
	}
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
	bool connect(const std::string &uri, unsigned wait_ms, std::string &err)
	{
		close();
		refused_for_good_ = false;
		Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
		unsigned bound = wait_ms;
		if (until > deadline_) {
			until = deadline_;
			bound = bound_ms_;
		}
		std::string timeout = std::to_string((wait_ms + 999) / 1000);
		std::string user_timeout = std::to_string(bound_ms_);
		// Ours first, so that a value in the URI wins. The keepalives
		// and the user timeout let a TCP connection whose peer is gone
		// fail between requests instead of at the next one; a Unix
		// socket ignores them.
		const char *keys[] = {"connect_timeout",  "keepalives",
		                      "keepalives_idle",  "keepalives_interval",
		                      "keepalives_count", "tcp_user_timeout",
		                      "dbname",           nullptr};
		const char *vals[] = {timeout.c_str(),      "1",         "2",    "1", "3",
		                      user_timeout.c_str(), uri.c_str(), nullptr};
		conn_ = PQconnectStartParams(keys, vals, 1);
		if (!conn_) {
			err = "out of memory";
			return false;
		}
		PostgresPollingStatusType st = PGRES_POLLING_WRITING;
		while (PQstatus(conn_) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
		       st != PGRES_POLLING_FAILED) {
			short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
			if (!wait_socket(ev, until)) {
				err = "no answer from the database server within " +
				      std::to_string(bound) + " ms";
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

	Result exec(const char *sql, const std::vector<std::string> &params = {})
	{
		return run(sql, &params);
	}

	// End the transaction. Sent as a plain query, as every statement
	// without parameters can be.
	void commit()
	{
		run("COMMIT", nullptr);
	}

	// Several statements without parameters (the schema steps).
	void script(const char *sql)
	{
		run(sql, nullptr);
	}

	// Roll back whatever is open; never throws. A connection that cannot
	// do it by the deadline is dropped, which ends its transaction too.
	void rollback()
	{
		if (!up())
			return;
		try {
			run("ROLLBACK", nullptr);
		} catch (const DbError &) {
			close();
		}
	}

      private:
	// Wait until the socket is ready for ev or until passes; false when
	// it passed. A socket in error counts as ready: libpq then says why.
	bool wait_socket(short ev, Clock::time_point until)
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

	[[noreturn]] void timed_out()
	{
		close();
		throw DbError("no answer from the database server within " +
		                      std::to_string(bound_ms_) + " ms",
		              true);
	}

	[[noreturn]] void broke()
	{
		std::string msg = one_line(PQerrorMessage(conn_));
		close();
		throw DbError(msg.empty() ? "connection lost" : msg, true);
	}

	// Send sql (with params, or as a script when params is NULL), then
	// read every result until the deadline; throws the first failure.
	Result run(const char *sql, const std::vector<std::string> *params)
	{
		if (!conn_)
			throw DbError("not connected", true);
		if (ms_left(deadline_) <= 0)
			timed_out();
		int sent;
		if (params) {
			std::vector<const char *> p;
			for (const auto &s : *params)
				p.push_back(s.c_str());
			sent = PQsendQueryParams(conn_, sql, static_cast<int>(p.size()), nullptr,
			                         p.data(), nullptr, nullptr, 0);
		} else {
			sent = PQsendQuery(conn_, sql);
		}
		if (!sent)
			broke();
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
		Result first_error, last;
		for (;;) {
			while (PQisBusy(conn_)) {
				if (!wait_socket(POLLIN, deadline_))
					timed_out();
				if (!PQconsumeInput(conn_))
					broke();
			}
			PGresult *r = PQgetResult(conn_);
			if (!r)
				break;
			ExecStatusType st = PQresultStatus(r);
			if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !first_error)
				first_error.reset(r);
			else
				last.reset(r);
		}
		if (first_error) {
			check(first_error);
		}
		if (!last)
			broke();
		return last;
	}

	// Throw the statement's failure.
	void check(const Result &r)
	{
		// The server's own words, without the statement and caret it may
		// add; libpq's message where the server sent none.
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

	PGconn *conn_ = nullptr;
	Clock::time_point deadline_ = Clock::time_point::max();
	bool refused_for_good_ = false;
	unsigned bound_ms_ = 0;
};

std::string value(const Result &r, int row, int col)
{
	return PQgetisnull(r.get(), row, col) ? std::string() : PQgetvalue(r.get(), row, col);
}

bool isnull(const Result &r, int row, int col)
{
	return PQgetisnull(r.get(), row, col);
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

// Connect a node's session, trying again until deadline (and never past the
// call's own); false with why in err when it could not.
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

// A block this node owns, with its pool of members.
struct Block {
	uint32_t idx = 0;       // block number within the prefix
	ippool *pool = nullptr; // owned; one member per address of the block
	uint64_t members = 0;   // pool->listsize
	uint64_t inuse = 0;     // members in use (leases of the database, and foreign ones)
	int64_t changes = 0;    // the block row's change counter when the pool was built
};

// A lease as the database has it.
struct Lease {
	std::string addr;
	std::string owner;
	bool is_static = false;
	long long block = -1; // -1: outside every block (static range)
	int64_t taken_us = 0; // the row's taken, microseconds since 1970
	std::string node;     // the node that wrote it, "" none
};

// The columns of a lease row as lease_of reads them.
constexpr const char *lease_columns =
        "owner, addr, static, block, (extract(epoch FROM taken) * 1000000)::bigint, "
        "coalesce(node, '')";

Lease lease_of(const Result &r, int row)
{
	return Lease{value(r, row, 1),
	             value(r, row, 0),
	             value(r, row, 2) == "t",
	             isnull(r, row, 3) ? -1 : std::stoll(value(r, row, 3)),
	             std::stoll(value(r, row, 4)),
	             value(r, row, 5)};
}

} // namespace

struct gwcore_pgstore {
	std::string uri, node, pool, prefix_text;
	Space sp;
	unsigned ttl_ms = 0, low_water = 0, connect_timeout_s = 5;
	unsigned request_ms = GWCORE_PGSTORE_REQUEST_MS; // the bound of each call
	Db db;
	int64_t gen = 0;       // current generation; 0 while none
	int64_t last_gen = -1; // the generation held before, -1 none: may be replaced at once
	Clock::time_point valid_until; // local end of the ownership (with margin)
	Clock::time_point next_tick;
	Clock::time_point next_housekeeping; // when tick next runs the housekeeping
	std::map<uint32_t, Block> blocks;    // the blocks of generation gen
	bool loaded = false;                 // blocks holds every block of generation gen
	// The batch in flight: its number in the node row's counter (0 before
	// it is known and once it committed), its transaction id and the server
	// process that runs it. A connection lost while the number is known
	// leaves the batch's outcome to be read from the counter.
	int64_t batch_no = 0;
	// Lease rows the batch in flight inserted or deleted, counted in the
	// statistics once the batch committed.
	uint64_t batch_changes = 0;
	std::string batch_xid;
	int batch_pid = 0;
	// The batch's transaction time: the taken of every row it writes.
	int64_t batch_now_us = 0;
	struct gwcore_pgstore_stats st {
	};

	~gwcore_pgstore()
	{
		drop_blocks();
	}

	void drop_blocks()
	{
		for (auto &[idx, b] : blocks)
			ippool_free(b.pool);
		blocks.clear();
		loaded = false;
	}

	uint64_t free_members() const
	{
		uint64_t n = 0;
		for (const auto &[idx, b] : blocks)
			n += b.members - b.inuse;
		return n;
	}

	bool owns_valid() const
	{
		return gen != 0 && Clock::now() < valid_until;
	}

	// The ownership as last renewed runs at the database until
	// asked + ttl; the node stops a fifth of the limit earlier.
	void set_valid(Clock::time_point asked)
	{
		valid_until = asked + std::chrono::milliseconds(ttl_ms - ttl_ms / 5);
		next_tick = asked + std::chrono::milliseconds(ttl_ms / 4);
	}

	std::string ttl_interval() const
	{
		return std::to_string(ttl_ms) + " milliseconds";
	}

	// How long a request waits for a lock (session_settings).
	unsigned lock_ms() const
	{
		return lock_ms_of(request_ms);
	}

	// Each call of the store answers by one deadline: the request's bound
	// from now.
	void start_call()
	{
		db.set_deadline(Clock::now() + std::chrono::milliseconds(request_ms), request_ms);
	}

	// Connect, retrying until deadline (and never past the call's own);
	// false when it could not.
	bool reconnect(Clock::time_point deadline, std::string &err)
	{
		return connect_session(db, uri, connect_timeout_s, request_ms, deadline, err);
	}

	bool ensure_connected(std::string &err)
	{
		if (db.up())
			return true;
		bool ok = reconnect(db.deadline(), err);
		if (ok)
			st.reconnects++;
		return ok;
	}

	// Build a block's pool from its lease rows (the caller's transaction).
	Block load_block(uint32_t idx, int64_t changes)
	{
		Block b;
		b.idx = idx;
		b.changes = changes;
		in46_prefix pfx{};
		pfx.addr = addr_of(sp, sp.base + (uint64_t(idx) << (sp.width - sp.block_len)));
		if (sp.v6) {
			pfx.addr.len = 16;
		}
		pfx.prefixlen = static_cast<uint8_t>(sp.block_len);
		if (ippool_new(&b.pool, &pfx, nullptr, 0, nullptr, 0) != 0) {
			ippool_free(b.pool);
			throw DbError("cannot build the pool of block " + std::to_string(idx),
			              false);
		}
		b.members = b.pool->listsize;
		try {
			mark_rows(b);
		} catch (...) {
			ippool_free(b.pool);
			throw;
		}
		return b;
	}

	// Mark every lease row of the block in use in its pool (the caller's
	// transaction).
	void mark_rows(Block &b)
	{
		// Static leases in an overlapping IPv4 range written before they
		// carried their block number are found by their address.
		in46_addr first =
		        addr_of(sp, sp.base + (uint64_t(b.idx) << (sp.width - sp.block_len)));
		std::string range = text_of(first) + "/" + std::to_string(sp.block_len);
		Result r = db.exec(
		        "SELECT addr FROM gwlease_leases WHERE pool = $1 AND (block = $2 OR "
		        "(block IS NULL AND static AND $3 AND addr::inet <<= $4::inet))",
		        {pool, std::to_string(b.idx), sp.v6 ? "false" : "true", range});
		for (int i = 0; i < PQntuples(r.get()); i++)
			take_member(b, parse_text(value(r, i, 0), false));
	}

	// Members of one block of this pool.
	uint64_t block_members() const
	{
		return uint64_t(1) << (sp.width - sp.block_len);
	}

	// Mark the member of a (a lease of the database) in use.
	static void take_member(Block &b, in46_addr a)
	{
		ippool_member *m = nullptr;
		in46_addr req = a;
		if (req.len == 8)
			req.len = 16;
		if (ippool_getip(b.pool, &m, &a) == 0 && m->inuse)
			return;
		if (ippool_newip(b.pool, &m, &req, 0) == 0)
			b.inuse++;
	}

	void release_member(Block &b, in46_addr a)
	{
		ippool_member *m = nullptr;
		if (ippool_getip(b.pool, &m, &a) == 0 && m->inuse && ippool_freeip(b.pool, m) == 0)
			b.inuse--;
	}

	// Register this node: a new generation, unless another run of the same
	// name still holds an unexpired one.
	void register_node()
	{
		Clock::time_point asked = Clock::now();
		Result r = db.exec(
		        "INSERT INTO gwlease_nodes (pool, node, generation, expires) "
		        "VALUES ($1, $2, nextval('gwlease_generation'), clock_timestamp() + "
		        "$3::interval) "
		        "ON CONFLICT (pool, node) DO UPDATE SET generation = EXCLUDED.generation, "
		        "expires = EXCLUDED.expires WHERE gwlease_nodes.expires < "
		        "clock_timestamp() "
		        "OR gwlease_nodes.generation = $4 RETURNING generation",
		        {pool, node, ttl_interval(), std::to_string(last_gen)});
		if (PQntuples(r.get()) != 1)
			throw DbError(
			        "node " + node + " of pool " + pool +
			                " is running elsewhere (its ownership has not expired)",
			        false);
		gen = std::stoll(value(r, 0, 0));
		last_gen = gen;
		set_valid(asked);
	}

	// Claim one block (free first, else one whose owner's limit ran out) in a
	// transaction of its own. Returns false when there is none.
	bool claim_one(bool expired_only)
	{
		db.exec("BEGIN");
		try {
			Result mine = db.exec(
			        "SELECT 1 FROM gwlease_nodes WHERE pool = $1 AND node = $2 "
			        "AND generation = $3 AND expires > clock_timestamp() FOR SHARE",
			        {pool, node, std::to_string(gen)});
			if (PQntuples(mine.get()) != 1) {
				db.exec("ROLLBACK");
				return false;
			}
			Result r;
			bool takeover = false;
			if (!expired_only)
				r = db.exec(
				        "SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 "
				        "AND "
				        "owner IS NULL ORDER BY idx LIMIT 1 FOR UPDATE SKIP LOCKED",
				        {pool});
			if (!r || PQntuples(r.get()) == 0) {
				r = db.exec(
				        "SELECT b.idx, b.changes, b.owner FROM gwlease_blocks b "
				        "JOIN "
				        "gwlease_nodes n ON n.pool = b.pool AND n.node = b.owner "
				        "WHERE b.pool = $1 AND (n.generation <> b.generation OR "
				        "n.expires < clock_timestamp()) AND NOT (b.owner = $2 AND "
				        "b.generation = $3) ORDER BY b.idx LIMIT 1 "
				        "FOR UPDATE OF b, n SKIP LOCKED",
				        {pool, node, std::to_string(gen)});
				takeover = true;
			}
			if (PQntuples(r.get()) == 0) {
				db.exec("ROLLBACK");
				return false;
			}
			uint32_t idx = static_cast<uint32_t>(std::stoul(value(r, 0, 0)));
			std::string was = takeover ? value(r, 0, 2) : "";
			Result u = db.exec("UPDATE gwlease_blocks SET owner = $2, generation = $3, "
			                   "changes = changes + 1 WHERE pool = $1 AND idx = $4 "
			                   "RETURNING changes",
			                   {pool, node, std::to_string(gen), std::to_string(idx)});
			Block b = load_block(idx, std::stoll(value(u, 0, 0)));
			try {
				db.commit();
			} catch (...) {
				ippool_free(b.pool);
				throw;
			}
			blocks[idx] = b;
			if (takeover) {
				st.takeovers++;
				log_line("node %s: took over block %u of pool %s from node %s "
				         "(%llu leases)",
				         node.c_str(), idx, pool.c_str(), was.c_str(),
				         static_cast<unsigned long long>(b.inuse));
			} else {
				st.claims++;
			}
			return true;
		} catch (...) {
			db.rollback();
			throw;
		}
	}

	// Claim blocks until need more members are free than the low-water mark.
	// A node still short of need looks whether other nodes freed members of
	// its blocks since it built them (their change counters say so); what
	// is missing then comes as single leases from other blocks.
	void claim_for(uint64_t need)
	{
		while (free_members() < need + low_water) {
			if (!claim_one(false))
				break;
		}
		if (free_members() < need)
			follow_changes();
	}

	// Everything local is in doubt: build it again from the database.
	void reload_all()
	{
		drop_blocks();
		db.exec("BEGIN");
		try {
			Result r = db.exec(
			        "SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 AND "
			        "owner = $2 AND generation = $3",
			        {pool, node, std::to_string(gen)});
			for (int i = 0; i < PQntuples(r.get()); i++) {
				uint32_t idx = static_cast<uint32_t>(std::stoul(value(r, i, 0)));
				blocks[idx] = load_block(idx, std::stoll(value(r, i, 1)));
			}
			db.commit();
			loaded = true;
		} catch (...) {
			db.rollback();
			drop_blocks();
			throw;
		}
	}

	// The node lost its ownership: nothing of its blocks is handed out any
	// more; it registers again and claims blocks anew.
	void fence(const char *why)
	{
		size_t n = blocks.size();
		drop_blocks();
		if (gen) {
			st.fenced++;
			log_line("node %s: ownership of %zu blocks of pool %s lost (%s): fenced, "
			         "no addresses handed out until it holds blocks again",
			         node.c_str(), n, pool.c_str(), why);
		}
		gen = 0;
	}

	// Make sure the node holds a valid ownership with its blocks loaded.
	void ensure_owner()
	{
		if (gen && Clock::now() >= valid_until)
			fence("not renewed within the limit");
		if (!gen)
			register_node();
		if (!loaded)
			reload_all();
	}

	void renew()
	{
		Clock::time_point asked = Clock::now();
		Result r = db.exec(
		        "UPDATE gwlease_nodes SET expires = clock_timestamp() + $4::interval "
		        "WHERE pool = $1 AND node = $2 AND generation = $3 AND expires > "
		        "clock_timestamp() RETURNING 1",
		        {pool, node, std::to_string(gen), ttl_interval()});
		if (PQntuples(r.get()) != 1) {
			fence("the database holds it expired");
			return;
		}
		set_valid(asked);
	}

	// Blocks whose lease rows another node changed are built again.
	void follow_changes()
	{
		Result r = db.exec("SELECT idx, changes FROM gwlease_blocks WHERE pool = $1 AND "
		                   "owner = $2 AND generation = $3",
		                   {pool, node, std::to_string(gen)});
		std::map<uint32_t, int64_t> now;
		for (int i = 0; i < PQntuples(r.get()); i++)
			now[static_cast<uint32_t>(std::stoul(value(r, i, 0)))] =
			        std::stoll(value(r, i, 1));
		bool differ = now.size() != blocks.size();
		for (const auto &[idx, ch] : now) {
			auto it = blocks.find(idx);
			if (it == blocks.end() || it->second.changes != ch)
				differ = true;
		}
		if (differ)
			reload_all();
	}

	// How long after its limit ran out a node's rows are kept: four of
	// this node's limits, time enough for the others to take its blocks
	// over first, with their leases.
	std::string retention() const
	{
		return std::to_string(uint64_t(ttl_ms) * 4) + " milliseconds";
	}

	// The pool's tables kept to what the live nodes need: claims of nodes
	// whose limit ran out longer than the retention ago are freed (their
	// leases stay, for whoever claims the block), then the rows of such
	// nodes that own no block are deleted. Released leases are deleted by
	// their release already. Slices of at most 64 rows, each one short
	// statement of its own, rows another transaction holds skipped (SKIP
	// LOCKED): no node waits for it. Any error ends the run; the next one
	// goes on.
	void housekeeping()
	{
		next_housekeeping = Clock::now() + std::chrono::milliseconds(ttl_ms);
		try {
			// A statement run slice by slice, at most 8 of 64 rows: the
			// rows it changed.
			auto in_slices = [&](const char *sql) {
				uint64_t rows = 0;
				for (int slice = 0; slice < 8; slice++) {
					Result r = db.exec(sql, {pool, retention()});
					rows += PQntuples(r.get());
					if (PQntuples(r.get()) < 64)
						break;
				}
				return rows;
			};
			uint64_t freed = in_slices(
			        "WITH dead AS (SELECT node FROM gwlease_nodes WHERE pool = "
			        "$1 "
			        "AND expires < clock_timestamp() - $2::interval FOR UPDATE "
			        "SKIP "
			        "LOCKED), cand AS (SELECT b.idx FROM gwlease_blocks b "
			        "WHERE "
			        "b.pool = $1 AND b.owner IS NOT NULL AND (b.owner IN "
			        "(SELECT "
			        "node FROM dead) OR NOT EXISTS (SELECT 1 FROM "
			        "gwlease_nodes m "
			        "WHERE m.pool = b.pool AND m.node = b.owner)) LIMIT 64 FOR "
			        "UPDATE OF b SKIP LOCKED) UPDATE gwlease_blocks b SET "
			        "owner = "
			        "NULL, generation = NULL, changes = changes + 1 FROM cand "
			        "WHERE "
			        "b.pool = $1 AND b.idx = cand.idx RETURNING b.idx");
			uint64_t removed = in_slices(
			        "DELETE FROM gwlease_nodes n USING (SELECT node FROM "
			        "gwlease_nodes d WHERE d.pool = $1 AND d.expires < "
			        "clock_timestamp() - $2::interval AND NOT EXISTS (SELECT 1 "
			        "FROM gwlease_blocks b WHERE b.pool = d.pool AND b.owner = "
			        "d.node) LIMIT 64 FOR UPDATE SKIP LOCKED) x WHERE n.pool = "
			        "$1 "
			        "AND n.node = x.node RETURNING n.node");
			if (freed || removed)
				log_line("node %s: housekeeping of pool %s freed %llu "
				         "expired claims and removed %llu dead nodes",
				         node.c_str(), pool.c_str(),
				         static_cast<unsigned long long>(freed),
				         static_cast<unsigned long long>(removed));
		} catch (const DbError &e) {
			if (e.lost)
				throw;
			log_line("node %s: housekeeping: %s", node.c_str(), e.what());
		}
	}

	int tick()
	{
		std::string err;
		start_call();
		try {
			if (!ensure_connected(err)) {
				if (gen && Clock::now() >= valid_until)
					fence("no connection to the database");
				next_tick = Clock::now() + std::chrono::milliseconds(ttl_ms / 10);
				return -1;
			}
			if (gen && Clock::now() >= valid_until)
				fence("not renewed within the limit");
			if (gen)
				renew();
			ensure_owner();
			follow_changes();
			for (int i = 0; i < 16 && claim_one(true); i++) {
			}
			claim_for(0);
			// Only a node holding a valid ownership removes rows.
			if (owns_valid() && Clock::now() >= next_housekeeping)
				housekeeping();
			return owns_valid() ? 0 : -1;
		} catch (const DbError &e) {
			db.rollback();
			if (!e.lost)
				log_line("node %s: %s", node.c_str(), e.what());
			next_tick = Clock::now() + std::chrono::milliseconds(ttl_ms / 10);
			return -1;
		}
	}

	int outcome_of_batch(int64_t no, Clock::time_point deadline);
	int submit(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n);
	void run_batch(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n);
};

namespace
{

void refuse(gwcore_pgstore_result &r, int rc, const std::string &why)
{
	r.rc = rc;
	std::snprintf(r.text, sizeof(r.text), "%s", one_line(why).c_str());
}

// What a batch plans to write.
struct Pending {
	size_t op;          // index of the request
	Lease lease;        // the row to insert
	in46_addr addr{};   // its address
	bool local = false; // taken from one of this node's blocks
	bool named = false; // the requester named the address
	bool done = false;
};

} // namespace

void gwcore_pgstore::run_batch(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n)
{
	batch_no = 0;
	batch_changes = 0;
	db.exec("BEGIN");
	// The node's batch counter, raised in the batch's own transaction: it
	// tells whether the batch committed should the connection break while
	// it commits. Its row lock keeps the node's blocks from being taken
	// over until the batch ends.
	Result mine = db.exec("UPDATE gwlease_nodes SET batches = batches + 1 WHERE pool = $1 AND "
	                      "node = $2 AND generation = $3 AND expires > clock_timestamp() "
	                      "RETURNING batches, txid_current(), (extract(epoch FROM now()) * "
	                      "1000000)::bigint",
	                      {pool, node, std::to_string(gen)});
	if (PQntuples(mine.get()) != 1) {
		DbError e("ownership expired at the database", false);
		e.expired = true;
		throw e;
	}
	batch_no = std::stoll(value(mine, 0, 0));
	batch_xid = value(mine, 0, 1);
	batch_now_us = std::stoll(value(mine, 0, 2));
	batch_pid = db.backend_pid();

	// The database's view of every owner and address the batch names.
	std::vector<std::string> owners, finds;
	for (size_t i = 0; i < n; i++) {
		if (ops[i].kind == GWCORE_PGSTORE_FIND)
			finds.push_back(text_of(ops[i].addr));
		else
			owners.push_back(ops[i].owner);
	}
	std::unordered_map<std::string, Lease> by_owner;
	std::unordered_map<std::string, Lease> by_addr;
	Result r = db.exec((std::string("SELECT ") + lease_columns +
	                    " FROM gwlease_leases WHERE pool = $1 AND "
	                    "(owner = ANY($2::text[]) OR addr = ANY($3::text[]))")
	                           .c_str(),
	                   {pool, text_array(owners), text_array(finds)});
	for (int i = 0; i < PQntuples(r.get()); i++) {
		Lease l = lease_of(r, i);
		by_addr[l.addr] = l;
		by_owner[l.owner] = l;
	}

	std::vector<Lease> deletes;
	std::vector<size_t> delete_ops; // the release request of each delete
	std::vector<Pending> inserts;
	std::vector<long long> foreign_blocks; // blocks of others whose rows change

	// Blocks of others (live, dead or free) this batch takes single leases
	// from once its own have no free member, each built from its rows under
	// the block row's lock. donors_done: the database has no block with room
	// left beyond these.
	struct Donors {
		std::map<uint32_t, Block> m;
		~Donors()
		{
			for (auto &[idx, b] : m)
				ippool_free(b.pool);
		}
	} donors;
	bool donors_done = false;
	auto take_from = [&](Block &b) -> std::optional<in46_addr> {
		if (b.inuse >= b.members)
			return std::nullopt;
		in46_addr any{};
		any.len = sp.v6 ? 16 : 4;
		ippool_member *m = nullptr;
		if (ippool_newip(b.pool, &m, &any, 0) != 0)
			return std::nullopt;
		b.inuse++;
		return m->addr;
	};
	auto in_block = [&](const Block &b, const std::string &addr) {
		in46_addr a = parse_text(addr, false);
		if (a.len != (sp.v6 ? 8 : 4) && !(sp.v6 && a.len == 16))
			return false;
		uint64_t pos = position_of(sp, a);
		return within_space(sp, pos) && block_of(sp, pos) == b.idx;
	};
	// A member of another block, or nullopt when the pool is full.
	auto take_donor = [&]() -> std::optional<in46_addr> {
		for (;;) {
			for (auto &[idx, b] : donors.m)
				if (std::optional<in46_addr> a = take_from(b))
					return a;
			if (donors_done)
				return std::nullopt;
			std::vector<long long> skip;
			for (const auto &[idx, b] : blocks)
				skip.push_back(idx);
			for (const auto &[idx, b] : donors.m)
				skip.push_back(idx);
			std::string q =
			        "SELECT b.idx, b.changes FROM gwlease_blocks b WHERE b.pool = $1 "
			        "AND b.idx <> ALL($2::int[]) AND (SELECT count(*) FROM "
			        "gwlease_leases l WHERE l.pool = b.pool AND l.block = b.idx) < "
			        "$3::bigint ORDER BY b.idx LIMIT 1 FOR UPDATE OF b";
			std::vector<std::string> args{pool, int_array(skip),
			                              std::to_string(block_members())};
			Result d = db.exec((q + " SKIP LOCKED").c_str(), args);
			// Room only under another batch's lock: wait for it, as
			// the lease table is what says whether the pool is full.
			if (PQntuples(d.get()) == 0)
				d = db.exec(q.c_str(), args);
			if (PQntuples(d.get()) == 0) {
				donors_done = true;
				return std::nullopt;
			}
			uint32_t idx = static_cast<uint32_t>(std::stoul(value(d, 0, 0)));
			Block b = load_block(idx, std::stoll(value(d, 0, 1)));
			// What this batch read or plans in the block is taken too.
			for (const auto &[addr, held] : by_addr)
				if (in_block(b, addr))
					take_member(b, parse_text(addr, false));
			donors.m[idx] = b;
			foreign_blocks.push_back(idx);
		}
	};
	// Any free member: this node's blocks first, then single leases.
	auto take_any = [&](bool &local) -> std::optional<in46_addr> {
		for (auto &[idx, b] : blocks)
			if (std::optional<in46_addr> a = take_from(b)) {
				local = true;
				return a;
			}
		local = false;
		return take_donor();
	};

	// Take a member from this node's blocks; nullopt when none is free.
	auto take_local = [&](const in46_addr *named) -> std::optional<in46_addr> {
		if (named) {
			auto it = blocks.find(block_of(sp, position_of(sp, *named)));
			ippool_member *m = nullptr;
			in46_addr req = *named;
			if (req.len == 8)
				req.len = 16;
			if (it != blocks.end() && ippool_newip(it->second.pool, &m, &req, 0) == 0) {
				it->second.inuse++;
				return m->addr;
			}
			return std::nullopt;
		}
		for (auto &[idx, b] : blocks) {
			if (b.inuse >= b.members)
				continue;
			in46_addr any{};
			any.len = sp.v6 ? 16 : 4;
			ippool_member *m = nullptr;
			if (ippool_newip(b.pool, &m, &any, 0) == 0) {
				b.inuse++;
				return m->addr;
			}
		}
		return std::nullopt;
	};
	auto unlocal = [&](const in46_addr &a) {
		uint32_t idx = block_of(sp, position_of(sp, a));
		auto it = blocks.find(idx);
		if (it != blocks.end())
			release_member(it->second, a);
		auto d = donors.m.find(idx);
		if (d != donors.m.end())
			release_member(d->second, a);
	};
	auto answer = [&](size_t i, const Lease &l) {
		res[i].rc = 0;
		res[i].addr = parse_text(l.addr, l.is_static);
		res[i].is_static = l.is_static;
		res[i].taken_us = l.taken_us;
		std::snprintf(res[i].node, sizeof(res[i].node), "%s", l.node.c_str());
	};

	for (size_t i = 0; i < n; i++) {
		const gwcore_pgstore_op &op = ops[i];
		if (op.kind == GWCORE_PGSTORE_FIND) {
			auto it = by_addr.find(text_of(op.addr));
			if (it == by_addr.end()) {
				res[i].rc = 1;
				continue;
			}
			answer(i, it->second);
			res[i].addr = op.addr;
			std::snprintf(res[i].owner, sizeof(res[i].owner), "%s",
			              it->second.owner.c_str());
			continue;
		}
		std::string owner = op.owner;
		auto held = by_owner.find(owner);
		if (op.kind == GWCORE_PGSTORE_FIND_OWNER) {
			if (held == by_owner.end()) {
				res[i].rc = 1;
				continue;
			}
			answer(i, held->second);
			std::snprintf(res[i].owner, sizeof(res[i].owner), "%s", owner.c_str());
			continue;
		}
		if (op.kind == GWCORE_PGSTORE_RELEASE) {
			if (held == by_owner.end()) {
				refuse(res[i], -1, "Owner holds no address");
				continue;
			}
			Lease l = held->second;
			if (l.block < 0 && l.is_static && !sp.v6) {
				uint64_t pos = position_of(sp, parse_text(l.addr, true));
				if (within_space(sp, pos))
					l.block = block_of(sp, pos);
			}
			answer(i, l);
			by_addr.erase(l.addr);
			by_owner.erase(held);
			// A row this batch has not written yet is simply not written.
			bool planned = false;
			for (auto &p : inserts)
				if (!p.done && p.lease.owner == owner) {
					p.done = true;
					planned = true;
				}
			if (!planned) {
				deletes.push_back(l);
				delete_ops.push_back(i);
			}
			if (l.block >= 0) {
				in46_addr a = parse_text(l.addr, false);
				unlocal(a);
				if (!blocks.count(static_cast<uint32_t>(l.block)))
					foreign_blocks.push_back(l.block);
			}
			continue;
		}
		// ALLOC: an owner keeps what it holds, wherever it took it.
		if (held != by_owner.end()) {
			answer(i, held->second);
			continue;
		}
		bool named = (op.addr.len == 4 && op.addr.v4.s_addr != 0) ||
		             (op.addr.len == 16 && !IN6_IS_ADDR_UNSPECIFIED(&op.addr.v6));
		if ((op.addr.len == 4) == (sp.v6 == 1) && op.addr.len != 0) {
			refuse(res[i], -220, "MS requested unsupported PDP context type");
			continue;
		}
		Pending p;
		p.op = i;
		p.lease.owner = owner;
		p.lease.node = node;
		p.lease.taken_us = batch_now_us;
		if (op.wantstatic) {
			if (sp.static_text.empty()) {
				refuse(res[i], -200, "Static IP address not allowed");
				continue;
			}
			if (!named ||
			    !in46a_within_prefix(&op.addr, &sp.stat.addr, sp.stat.prefixlen)) {
				refuse(res[i], -1, "Static out of range");
				continue;
			}
			p.addr = op.addr;
			p.lease.is_static = true;
			p.named = true;
			// An IPv4 static range may overlap the dynamic prefix: the
			// static lease then holds its block's member of the same
			// address, as a single lease does.
			uint64_t pos = position_of(sp, op.addr);
			if (!sp.v6 && within_space(sp, pos) && !by_addr.count(text_of(op.addr))) {
				uint32_t blk = block_of(sp, pos);
				p.lease.block = blk;
				auto own = blocks.find(blk);
				ippool_member *m = nullptr;
				in46_addr req = op.addr;
				if (own == blocks.end()) {
					foreign_blocks.push_back(blk);
				} else if (ippool_getip(own->second.pool, &m, &req) == 0 &&
				           !m->inuse &&
				           ippool_newip(own->second.pool, &m, &req, 0) == 0) {
					own->second.inuse++;
					p.local = true;
				}
			}
		} else {
			std::optional<in46_addr> got;
			in46_addr want = op.addr;
			if (want.len == 16)
				want.len = 8;
			bool in_pool = named && within_space(sp, position_of(sp, want));
			long long blk = in_pool ? block_of(sp, position_of(sp, want)) : -1;
			// A named address that is taken elsewhere is a wish that
			// cannot be granted: the requester gets another member, as
			// the pool does for a dynamic request.
			if (in_pool && !blocks.count(static_cast<uint32_t>(blk)) &&
			    !by_addr.count(text_of(want))) {
				// Outside this node's blocks: a single lease under the
				// block row's lock.
				p.addr = want;
				p.lease.block = blk;
				p.named = true;
				foreign_blocks.push_back(blk);
			} else {
				got = take_local(in_pool ? &want : nullptr);
				p.local = true;
				if (!got)
					got = take_any(p.local);
				if (!got) {
					refuse(res[i], -211, "No more IP addresses available");
					continue;
				}
				p.addr = *got;
				p.lease.block = block_of(sp, position_of(sp, p.addr));
			}
		}
		p.lease.addr = text_of(p.addr);
		// A member this node's pool took for free that an owner read in
		// this batch holds (a single lease the pool has not seen yet):
		// it stays marked used, and a dynamic request gets another.
		bool exhausted = false;
		while (!p.named && by_addr.count(p.lease.addr)) {
			std::optional<in46_addr> other = take_any(p.local);
			if (!other) {
				exhausted = true;
				break;
			}
			p.addr = *other;
			p.lease.block = block_of(sp, position_of(sp, p.addr));
			p.lease.addr = text_of(p.addr);
		}
		if (exhausted) {
			refuse(res[i], -211, "No more IP addresses available");
			continue;
		}
		if (by_addr.count(p.lease.addr)) {
			refuse(res[i], -204, "IP address allready in use");
			continue;
		}
		by_addr[p.lease.addr] = p.lease;
		by_owner[owner] = p.lease;
		answer(i, p.lease);
		inserts.push_back(p);
	}

	if (!foreign_blocks.empty()) {
		// The row lock that orders single leases against claims and
		// takeovers of their blocks; the counter tells the owner to look.
		db.exec("SELECT idx FROM gwlease_blocks WHERE pool = $1 AND idx = ANY($2::int[]) "
		        "ORDER BY idx FOR UPDATE",
		        {pool, int_array(foreign_blocks)});
		db.exec("UPDATE gwlease_blocks SET changes = changes + 1 WHERE pool = $1 AND idx = "
		        "ANY($2::int[])",
		        {pool, int_array(foreign_blocks)});
	}
	if (!deletes.empty()) {
		std::vector<std::string> o, a;
		for (const auto &l : deletes) {
			o.push_back(l.owner);
			a.push_back(l.addr);
		}
		Result del =
		        db.exec("DELETE FROM gwlease_leases l USING unnest($2::text[], "
		                "$3::text[]) AS d(owner, addr) WHERE l.pool = $1 AND l.owner = "
		                "d.owner AND l.addr = d.addr RETURNING l.owner",
		                {pool, text_array(o), text_array(a)});
		batch_changes += PQntuples(del.get());
		std::set<std::string> gone;
		for (int i = 0; i < PQntuples(del.get()); i++)
			gone.insert(value(del, i, 0));
		// A row another transaction changed after this batch read it
		// (released, or released and taken again, by another node): the
		// release acts on what the database holds now, as if it came
		// after that transaction, rather than answering a row it did not
		// delete.
		std::vector<std::string> missed;
		for (const auto &l : deletes)
			if (!gone.count(l.owner))
				missed.push_back(l.owner);
		if (!missed.empty()) {
			Result now =
			        db.exec((std::string("DELETE FROM gwlease_leases WHERE pool = "
			                             "$1 AND owner = ANY($2::text[]) RETURNING ") +
			                 lease_columns)
			                        .c_str(),
			                {pool, text_array(missed)});
			batch_changes += PQntuples(now.get());
			std::unordered_map<std::string, Lease> held_now;
			for (int i = 0; i < PQntuples(now.get()); i++)
				held_now[value(now, i, 0)] = lease_of(now, i);
			std::vector<long long> touched;
			for (size_t k = 0; k < deletes.size(); k++) {
				if (gone.count(deletes[k].owner))
					continue;
				auto h = held_now.find(deletes[k].owner);
				if (h == held_now.end()) {
					refuse(res[delete_ops[k]], -1, "Owner holds no address");
					continue;
				}
				answer(delete_ops[k], h->second);
				if (h->second.block >= 0) {
					unlocal(parse_text(h->second.addr, false));
					if (!blocks.count(static_cast<uint32_t>(h->second.block)))
						touched.push_back(h->second.block);
				}
			}
			if (!touched.empty())
				db.exec("UPDATE gwlease_blocks SET changes = changes + 1 WHERE "
				        "pool = "
				        "$1 AND idx = ANY($2::int[])",
				        {pool, int_array(touched)});
		}
	}

	// Insert, then settle the rows that met an existing lease: an owner
	// that took an address elsewhere meanwhile keeps that one; an address
	// another node took as a single lease stays marked used here and the
	// requester gets another member.
	std::set<uint32_t> refreshed; // blocks whose rows were read again in this batch
	for (int round = 0; round < 8; round++) {
		std::vector<std::string> a, o, nodes;
		std::vector<bool> s;
		std::vector<long long> b;
		std::vector<Pending *> todo;
		for (auto &p : inserts) {
			if (p.done)
				continue;
			todo.push_back(&p);
			a.push_back(p.lease.addr);
			o.push_back(p.lease.owner);
			s.push_back(p.lease.is_static);
			b.push_back(p.lease.block);
		}
		if (todo.empty())
			break;
		Result ins = db.exec(
		        "INSERT INTO gwlease_leases (pool, addr, owner, static, block, node) "
		        "SELECT $1, u.a, u.o, u.s, u.b, $2 FROM unnest($3::text[], $4::text[], "
		        "$5::bool[], $6::int[]) AS u(a, o, s, b) ON CONFLICT DO NOTHING RETURNING "
		        "owner",
		        {pool, node, text_array(a), text_array(o), bool_array(s), int_array(b)});
		std::unordered_map<std::string, bool> written;
		for (int i = 0; i < PQntuples(ins.get()); i++)
			written[value(ins, i, 0)] = true;
		batch_changes += written.size();
		std::vector<std::string> co, ca;
		for (Pending *p : todo) {
			if (written.count(p->lease.owner)) {
				p->done = true;
				continue;
			}
			co.push_back(p->lease.owner);
			ca.push_back(p->lease.addr);
		}
		if (co.empty())
			break;
		Result c = db.exec((std::string("SELECT ") + lease_columns +
		                    " FROM gwlease_leases WHERE pool = $1 AND "
		                    "(owner = ANY($2::text[]) OR addr = ANY($3::text[]))")
		                           .c_str(),
		                   {pool, text_array(co), text_array(ca)});
		std::unordered_map<std::string, Lease> o2;
		std::unordered_map<std::string, std::string> a2;
		for (int i = 0; i < PQntuples(c.get()); i++) {
			o2[value(c, i, 0)] = lease_of(c, i);
			a2[value(c, i, 1)] = value(c, i, 0);
		}
		for (Pending *p : todo) {
			if (p->done)
				continue;
			auto ho = o2.find(p->lease.owner);
			if (ho != o2.end()) {
				if (ho->second.addr != p->lease.addr && p->local)
					unlocal(p->addr);
				answer(p->op, ho->second);
				p->done = true;
				continue;
			}
			if (a2.count(p->lease.addr) && (p->lease.is_static || round == 7)) {
				if (p->local)
					unlocal(p->addr);
				refuse(res[p->op], -204, "IP address allready in use");
				p->done = true;
				continue;
			}
			if (a2.count(p->lease.addr)) {
				// Keep the foreign member marked used, with every other
				// row of its block the pool has not seen yet; take
				// another.
				uint32_t idx = block_of(sp, position_of(sp, p->addr));
				if (!p->named && refreshed.insert(idx).second) {
					auto it = blocks.find(idx);
					if (it != blocks.end())
						mark_rows(it->second);
					auto d = donors.m.find(idx);
					if (d != donors.m.end())
						mark_rows(d->second);
				}
				std::optional<in46_addr> got = take_any(p->local);
				if (!got) {
					refuse(res[p->op], -211, "No more IP addresses available");
					p->done = true;
					continue;
				}
				p->named = false;
				p->addr = *got;
				p->lease.addr = text_of(*got);
				p->lease.block = block_of(sp, position_of(sp, *got));
				answer(p->op, p->lease);
			}
		}
	}
	for (auto &p : inserts)
		if (!p.done)
			refuse(res[p.op], -1, "lease could not be recorded");
	db.commit();
	batch_no = 0;
	st.batches++;
	st.changes += batch_changes;
}

// The connection broke during batch number no, perhaps while it committed:
// read the node row's batch counter to learn what became of it. 1 committed,
// 0 rolled back, -1 not learned before deadline (or the node row was taken
// by another run of the node). Reading takes the row's lock, so a
// transaction still open on the server is waited for; one that holds the
// lock on and on (the node was cut off without the server noticing: it would
// keep its locks until the server does) is ended by stopping the server
// process that runs it, after which the answer is final.
int gwcore_pgstore::outcome_of_batch(int64_t no, Clock::time_point deadline)
{
	while (Clock::now() < deadline) {
		std::string err;
		try {
			if (!db.up()) {
				if (!reconnect(deadline, err))
					return -1;
				st.reconnects++;
			}
			db.exec("BEGIN");
			db.exec("SET LOCAL lock_timeout = 200");
			Result r = db.exec("SELECT batches, generation FROM gwlease_nodes WHERE "
			                   "pool = $1 AND node = $2 FOR UPDATE",
			                   {pool, node});
			db.commit();
			if (PQntuples(r.get()) != 1 || std::stoll(value(r, 0, 1)) != gen)
				return -1;
			return std::stoll(value(r, 0, 0)) >= no ? 1 : 0;
		} catch (const DbError &e) {
			db.rollback();
			if (e.code == "55P03") {
				// Only the process still running that very
				// transaction: its number may since serve another.
				try {
					db.exec("SELECT pg_terminate_backend(pid) FROM "
					        "pg_stat_activity WHERE pid = $1::int AND "
					        "backend_xid::text = ($2::bigint % "
					        "4294967296)::text",
					        {std::to_string(batch_pid), batch_xid});
				} catch (const DbError &) {
					db.close();
				}
			} else if (e.lost) {
				db.close();
			} else {
				return -1;
			}
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return -1;
}

namespace
{

// The requests a batch carried out (an address, or a find's answer).
int answered(const gwcore_pgstore_result *res, size_t n)
{
	int ok = 0;
	for (size_t i = 0; i < n; i++)
		ok += res[i].rc == 0 || res[i].rc == 1;
	return ok;
}

} // namespace

int gwcore_pgstore::submit(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (ops[i].kind == GWCORE_PGSTORE_FIND) {
			if (ops[i].addr.len != 4 && ops[i].addr.len != 8 && ops[i].addr.len != 16)
				return -1;
			continue;
		}
		if (ops[i].kind != GWCORE_PGSTORE_ALLOC && ops[i].kind != GWCORE_PGSTORE_RELEASE &&
		    ops[i].kind != GWCORE_PGSTORE_FIND_OWNER)
			return -1;
		if (!ops[i].owner || !*ops[i].owner ||
		    std::strlen(ops[i].owner) > GWCORE_PGSTORE_OWNER_MAX)
			return -1;
	}
	size_t need = 0;
	for (size_t i = 0; i < n; i++)
		need += ops[i].kind == GWCORE_PGSTORE_ALLOC;

	// One deadline for the whole request: connecting, every statement,
	// lock waits, tries again, and reading a lost batch's outcome.
	start_call();
	Clock::time_point give_up = db.deadline();
	std::string why = "store unavailable";
	for (int attempt = 0;; attempt++) {
		for (size_t i = 0; i < n; i++)
			res[i] = gwcore_pgstore_result{};
		try {
			std::string err;
			if (!ensure_connected(err))
				throw DbError(err, true);
			ensure_owner();
			claim_for(need);
			run_batch(ops, res, n);
			return answered(res, n);
		} catch (const DbError &e) {
			int64_t no = e.lost ? batch_no : 0;
			batch_no = 0;
			db.rollback();
			why = std::string("store unavailable: ") + e.what();
			// The local pools may now disagree with the database.
			drop_blocks();
			if (no) {
				// Retrying a batch that did commit would answer its
				// releases "holds no address": its own answers stand.
				int outcome = outcome_of_batch(no, give_up);
				if (outcome == 1) {
					log_line(
					        "node %s: the connection broke while a batch "
					        "committed; the database has it, its answers stand",
					        node.c_str());
					st.batches++;
					st.changes += batch_changes;
					return answered(res, n);
				}
				if (outcome < 0)
					break;
			}
			// A lock held by another session, a statement the server
			// ended, a conflict: worth trying again while time is left.
			bool passing = e.code == "55P03" || e.code == "57014" ||
			               e.code == "40001" || e.code == "40P01";
			if (!e.lost && !passing && gen && attempt >= 2)
				break;
			// Another wait for the lock could not end before the
			// deadline: its refusal says what held it.
			if (e.code == "55P03" &&
			    give_up - Clock::now() < std::chrono::milliseconds(lock_ms()))
				break;
			if (e.expired)
				fence(e.what());
			if (attempt > 0)
				std::this_thread::sleep_for(std::min<Clock::duration>(
				        std::chrono::milliseconds(50),
				        std::max<Clock::duration>(give_up - Clock::now(),
				                                  Clock::duration::zero())));
			if (Clock::now() >= give_up)
				break;
			if (e.lost)
				db.close();
		}
	}
	for (size_t i = 0; i < n; i++)
		refuse(res[i], -1, why);
	return 0;
}

namespace
{

// The configuration, checked before anything is touched.
bool check_config(const gwcore_pgstore_config *cfg, Space &sp, std::string &err)
{
	// The layout before the request bound is still read (with the
	// default bound); one older than that is not.
	if (!cfg || cfg->size < offsetof(gwcore_pgstore_config, request_timeout_ms)) {
		err = "configuration missing or of an older layout";
		return false;
	}
	if (cfg->size >= offsetof(gwcore_pgstore_config, request_timeout_ms) +
	                         sizeof(cfg->request_timeout_ms) &&
	    cfg->request_timeout_ms &&
	    (cfg->request_timeout_ms < 100 || cfg->request_timeout_ms > 600000)) {
		err = "request bound of " + std::to_string(cfg->request_timeout_ms) +
		      " ms outside 100..600000";
		return false;
	}
	if (!cfg->uri || !cfg->node || !cfg->pool || !cfg->prefix) {
		err = "configuration lacks the URI, the node, the pool or the prefix";
		return false;
	}
	auto name_ok = [](const char *s) {
		size_t l = std::strlen(s);
		if (l == 0 || l > GWCORE_PGSTORE_NAME_MAX)
			return false;
		for (size_t i = 0; i < l; i++)
			if (s[i] <= ' ' || s[i] > '~')
				return false;
		return true;
	};
	if (!name_ok(cfg->node) || !name_ok(cfg->pool)) {
		err = "node and pool names are 1 to 63 printable characters without blanks";
		return false;
	}
	if (cfg->ttl_ms < 300) {
		err = "ownership limit below 300 ms";
		return false;
	}
	in46_addr a{};
	size_t len = 0;
	if (ippool_aton(&a, &len, cfg->prefix, 0) != 0) {
		err = std::string("bad prefix ") + cfg->prefix;
		return false;
	}
	sp.v6 = a.len == 16;
	sp.width = sp.v6 ? 64 : 32;
	if (len > sp.width) {
		err = std::string("prefix ") + cfg->prefix + " longer than /64";
		return false;
	}
	sp.prefix_len = static_cast<unsigned>(len);
	if (cfg->block_len < sp.prefix_len || cfg->block_len > sp.width) {
		err = "block length /" + std::to_string(cfg->block_len) +
		      " does not cut the prefix " + cfg->prefix + " (it must lie between /" +
		      std::to_string(sp.prefix_len) + " and /" + std::to_string(sp.width) + ")";
		return false;
	}
	if (cfg->block_len - sp.prefix_len > 16) {
		err = "block length /" + std::to_string(cfg->block_len) +
		      " cuts the prefix into more than " +
		      std::to_string(GWCORE_PGSTORE_MAX_BLOCKS) + " blocks";
		return false;
	}
	if (sp.v6 && cfg->block_len < 34) {
		err = "an IPv6 block holds at most 2^30 /64s: block length at least /34";
		return false;
	}
	if (!sp.v6 && cfg->block_len < 2) {
		err = "an IPv4 block holds at most 2^30 addresses: block length at least /2";
		return false;
	}
	sp.block_len = cfg->block_len;
	sp.blocks = 1u << (sp.block_len - sp.prefix_len);
	uint64_t pos = position_of(sp, a);
	unsigned shift = sp.width - sp.prefix_len;
	sp.base = shift >= 64 ? 0 : (pos >> shift) << shift;
	if (cfg->static_prefix && *cfg->static_prefix) {
		size_t sl = 0;
		if (ippool_aton(&sp.stat.addr, &sl, cfg->static_prefix, 0) != 0 ||
		    (sp.stat.addr.len == 16) != (sp.v6 == 1)) {
			err = std::string("bad static range ") + cfg->static_prefix;
			return false;
		}
		sp.stat.prefixlen = static_cast<uint8_t>(sl);
		sp.static_text = cfg->static_prefix;
	}
	return true;
}

std::string canonical_prefix(const Space &sp)
{
	in46_addr a = addr_of(sp, sp.base);
	return text_of(a) + "/" + std::to_string(sp.prefix_len);
}

// Create the schema (when create), or check and upgrade it, under an
// advisory lock so that nodes starting together do it once. read_only
// checks and changes nothing.
void prepare_schema(Db &db, bool create, bool read_only)
{
	db.exec("BEGIN");
	if (!read_only)
		db.exec("SELECT pg_advisory_xact_lock(7212021)");
	Result t = db.exec("SELECT count(*) FILTER (WHERE relname = 'gwlease_schema'), count(*) "
	                   "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
	                   "n.nspname = current_schema() AND relname LIKE 'gwlease\\_%'");
	int have_version = std::stoi(value(t, 0, 0));
	int have_any = std::stoi(value(t, 0, 1));
	int version = 0;
	if (have_version) {
		Result v = db.exec("SELECT program, version FROM gwlease_schema");
		if (PQntuples(v.get()) != 1 || value(v, 0, 0) != gwlease_program)
			throw DbError("the database holds a schema of another program", false);
		version = std::stoi(value(v, 0, 1));
		if (version > GWCORE_PGSTORE_SCHEMA_VERSION)
			throw DbError("the database's schema is of version " +
			                      std::to_string(version) +
			                      ", newer than this program's " +
			                      std::to_string(GWCORE_PGSTORE_SCHEMA_VERSION),
			              false);
	} else if (have_any) {
		throw DbError("the database holds gwlease tables without a schema version", false);
	} else if (!create) {
		throw DbError("no lease store in this database (create it explicitly)", false);
	}
	for (int v = version; v < GWCORE_PGSTORE_SCHEMA_VERSION && !read_only; v++) {
		db.script(gwlease_schema_steps[v]);
		if (version)
			log_line("schema upgraded from version %d to %d", v, v + 1);
	}
	db.commit();
}

// Register the pool with its blocks, or check the stored configuration.
void prepare_pool(Db &db, const std::string &pool, const Space &sp)
{
	std::string pfx = canonical_prefix(sp);
	db.exec("BEGIN");
	db.exec("SELECT pg_advisory_xact_lock(7212021)");
	Result r = db.exec(
	        "SELECT prefix, static_prefix, block_len FROM gwlease_pools WHERE pool = $1",
	        {pool});
	if (PQntuples(r.get()) == 1) {
		if (value(r, 0, 0) != pfx || value(r, 0, 1) != sp.static_text ||
		    std::stoul(value(r, 0, 2)) != sp.block_len)
			throw DbError("pool " + pool + " is stored as " + value(r, 0, 0) +
			                      " static '" + value(r, 0, 1) + "' in blocks /" +
			                      value(r, 0, 2) + ", not as configured (" + pfx +
			                      " static '" + sp.static_text + "' in blocks /" +
			                      std::to_string(sp.block_len) + ")",
			              false);
		db.commit();
		return;
	}
	db.exec("INSERT INTO gwlease_pools (pool, prefix, static_prefix, block_len, blocks) VALUES "
	        "($1, $2, $3, $4, $5)",
	        {pool, pfx, sp.static_text, std::to_string(sp.block_len),
	         std::to_string(sp.blocks)});
	db.exec("INSERT INTO gwlease_blocks (pool, idx) SELECT $1, generate_series(0, $2::int - 1)",
	        {pool, std::to_string(sp.blocks)});
	db.commit();
}

} // namespace

extern "C" int gwcore_pgstore_open(gwcore_pgstore **out, const gwcore_pgstore_config *cfg,
                                   char *err, size_t errlen)
{
	if (!out) {
		put_error(err, errlen, "no place for the store");
		return -1;
	}
	*out = nullptr;
	Space sp;
	std::string why;
	if (!check_config(cfg, sp, why)) {
		put_error(err, errlen, why);
		return -1;
	}
	auto s = std::make_unique<gwcore_pgstore>();
	s->uri = cfg->uri;
	s->node = cfg->node;
	s->pool = cfg->pool;
	s->sp = sp;
	s->ttl_ms = cfg->ttl_ms;
	s->low_water = cfg->low_water;
	s->connect_timeout_s = cfg->connect_timeout_s ? cfg->connect_timeout_s : 5;
	if (cfg->size >= offsetof(gwcore_pgstore_config, request_timeout_ms) +
	                         sizeof(cfg->request_timeout_ms) &&
	    cfg->request_timeout_ms)
		s->request_ms = cfg->request_timeout_ms;
	s->st.size = sizeof(s->st);
	// Open waits for the server up to the connection bound, then has the
	// request's bound for its steps. Nodes starting together wait for one
	// another's schema and pool steps (an advisory lock) within that bound,
	// not the shorter lock bound of requests.
	Clock::time_point deadline = Clock::now() + std::chrono::seconds(s->connect_timeout_s) +
	                             std::chrono::milliseconds(s->request_ms);
	s->db.set_deadline(deadline, s->connect_timeout_s * 1000 + s->request_ms);
	if (!s->reconnect(deadline, why)) {
		put_error(err, errlen, connect_refusal(why));
		return -1;
	}
	s->db.set_deadline(
	        std::min(deadline, Clock::now() + std::chrono::milliseconds(s->request_ms)),
	        s->request_ms);
	try {
		s->db.exec("SET lock_timeout = 0");
		prepare_schema(s->db, true, false);
		prepare_pool(s->db, s->pool, s->sp);
		s->db.script(("SET lock_timeout = " + std::to_string(s->lock_ms())).c_str());
		s->register_node();
		s->reload_all();
		s->claim_for(1);
	} catch (const DbError &e) {
		s->db.rollback();
		put_error(err, errlen, e.what());
		return -1;
	}
	*out = s.release();
	GWCORE_GUARD_MADE(*out, "PostgreSQL store");
	return 0;
}

extern "C" int gwcore_pgstore_submit(gwcore_pgstore *store, const gwcore_pgstore_op *ops,
                                     gwcore_pgstore_result *results, size_t n)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store || (n && (!ops || !results)))
		return -1;
	return store->submit(ops, results, n);
}

extern "C" int gwcore_pgstore_tick(gwcore_pgstore *store)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	return store ? store->tick() : -1;
}

extern "C" unsigned gwcore_pgstore_tick_due_ms(const gwcore_pgstore *store)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store)
		return 0;
	auto left = store->next_tick - Clock::now();
	if (left.count() <= 0)
		return 0;
	return static_cast<unsigned>(
	        std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

extern "C" int gwcore_pgstore_get_stats(const gwcore_pgstore *store,
                                        struct gwcore_pgstore_stats *out)
{
	GWCORE_GUARD(store, "PostgreSQL store");
	if (!store || !out || out->size == 0)
		return -1;
	struct gwcore_pgstore_stats s = store->st;
	s.generation = store->gen;
	s.blocks = static_cast<uint32_t>(store->blocks.size());
	s.members = 0;
	for (const auto &[idx, b] : store->blocks)
		s.members += b.members;
	s.free = store->free_members();
	s.is_fenced = !store->owns_valid();
	size_t n = out->size < sizeof(s) ? out->size : sizeof(s);
	s.size = out->size;
	std::memcpy(out, &s, n);
	return 0;
}

extern "C" void gwcore_pgstore_close(gwcore_pgstore *store)
{
	GWCORE_GUARD_CLOSE(store, "PostgreSQL store");
	if (!store)
		return;
	if (store->db.up() && store->gen) {
		store->start_call();
		try {
			// Only a node still holding its ownership gives its blocks
			// back: one whose limit ran out at the database writes
			// nothing, as another node may be taking its blocks over.
			store->db.exec("BEGIN");
			Result mine = store->db.exec(
			        "UPDATE gwlease_nodes SET expires = clock_timestamp() WHERE pool = "
			        "$1 "
			        "AND node = $2 AND generation = $3 AND expires > clock_timestamp() "
			        "RETURNING 1",
			        {store->pool, store->node, std::to_string(store->gen)});
			if (PQntuples(mine.get()) == 1)
				store->db.exec(
				        "UPDATE gwlease_blocks SET owner = NULL, generation = "
				        "NULL, changes = changes + 1 WHERE pool = $1 AND owner = "
				        "$2 AND generation = $3",
				        {store->pool, store->node, std::to_string(store->gen)});
			store->db.commit();
		} catch (const DbError &) {
			store->db.rollback();
		}
	}
	delete store;
}

extern "C" const char *gwcore_pgstore_addr_text(const in46_addr *a, char *buf, size_t len)
{
	if (!a || !buf || len > INT32_MAX)
		return nullptr;
	socklen_t n = static_cast<socklen_t>(len);
	if (a->len == 4)
		return inet_ntop(AF_INET, &a->v4, buf, n);
	if (a->len != 8 && a->len != 16)
		return nullptr;
	in6_addr v6 = a->v6;
	if (a->len == 8)
		std::memset(v6.s6_addr + 8, 0, 8);
	return inet_ntop(AF_INET6, &v6, buf, n);
}

extern "C" int gwcore_pgstore_probe(const char *uri, unsigned connect_timeout_s,
                                    unsigned request_timeout_ms, int create, int read_only,
                                    char *err, size_t errlen)
{
	if (!uri) {
		put_error(err, errlen, "probe needs a URI");
		return -1;
	}
	if (request_timeout_ms && (request_timeout_ms < 100 || request_timeout_ms > 600000)) {
		put_error(err, errlen,
		          "request bound of " + std::to_string(request_timeout_ms) +
		                  " ms outside 100..600000");
		return -1;
	}
	unsigned connect_s = connect_timeout_s ? connect_timeout_s : 5;
	unsigned request_ms = request_timeout_ms ? request_timeout_ms : GWCORE_PGSTORE_REQUEST_MS;
	// The bounds of open: the connection wait, then the request's bound for
	// the schema (waiting for another node's schema step within it).
	Db db;
	Clock::time_point deadline = Clock::now() + std::chrono::seconds(connect_s) +
	                             std::chrono::milliseconds(request_ms);
	db.set_deadline(deadline, connect_s * 1000 + request_ms);
	std::string why;
	if (!connect_session(db, uri, connect_s, request_ms, deadline, why)) {
		put_error(err, errlen, connect_refusal(why));
		return -1;
	}
	db.set_deadline(std::min(deadline, Clock::now() + std::chrono::milliseconds(request_ms)),
	                request_ms);
	try {
		db.exec("SET lock_timeout = 0");
		prepare_schema(db, create != 0, read_only != 0);
	} catch (const DbError &e) {
		db.rollback();
		put_error(err, errlen, e.what());
		return -1;
	}
	return 0;
}

namespace
{

void copy_text(char *to, size_t size, const std::string &from)
{
	std::snprintf(to, size, "%s", from.c_str());
}

// A listing's connection: it waits 5 s at most for the server and has the
// bound (60 s unless given) in all; it reads whole tables, but it never
// hangs on a server that does not answer. The schema must be this
// program's, of this version or older.
bool open_listing(Db &db, const char *uri, unsigned bound_ms, char *err, size_t errlen)
{
	if (!uri) {
		put_error(err, errlen, "a listing needs a URI");
		return false;
	}
	unsigned bound = bound_ms ? bound_ms : 60000;
	unsigned wait = std::min(bound, 5000u);
	std::string why;
	db.set_deadline(Clock::now() + std::chrono::milliseconds(bound), bound);
	if (!db.connect(uri, wait, why)) {
		put_error(err, errlen, connect_refusal(why));
		return false;
	}
	try {
		db.script(("SET statement_timeout = " + std::to_string(bound) +
		           "; SET lock_timeout = " + std::to_string(wait) +
		           "; SET idle_in_transaction_session_timeout = " + std::to_string(wait))
		                  .c_str());
		Result t = db.exec("SELECT to_regclass('gwlease_schema') IS NOT NULL");
		if (value(t, 0, 0) != "t")
			throw DbError("the database holds no lease store of this version", false);
		Result v = db.exec("SELECT version FROM gwlease_schema WHERE program = $1",
		                   {gwlease_program});
		if (PQntuples(v.get()) != 1 ||
		    std::stoi(value(v, 0, 0)) > GWCORE_PGSTORE_SCHEMA_VERSION)
			throw DbError("the database holds no lease store of this version", false);
	} catch (const DbError &e) {
		put_error(err, errlen, e.what());
		return false;
	}
	return true;
}

// Run a listing's query (its pool, "" all, as $1) and hand each row to row.
template <typename Row>
int each_row(const char *uri, const char *pool, unsigned bound_ms, const char *sql,
             Row (*make)(const Result &, int), int (*fn)(const Row *, void *), void *ctx, char *err,
             size_t errlen)
{
	if (!fn) {
		put_error(err, errlen, "a listing needs a function to call");
		return -1;
	}
	Db db;
	if (!open_listing(db, uri, bound_ms, err, errlen))
		return -1;
	Result r;
	try {
		r = db.exec(sql, {pool ? pool : ""});
	} catch (const DbError &e) {
		put_error(err, errlen, e.what());
		return -1;
	}
	for (int i = 0; i < PQntuples(r.get()); i++) {
		Row row = make(r, i);
		if (int rc = fn(&row, ctx))
			return rc;
	}
	return 0;
}

gwcore_pgstore_lease_row lease_row(const Result &r, int i)
{
	gwcore_pgstore_lease_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	row.is_static = value(r, i, 3) == "t";
	row.addr = parse_text(value(r, i, 1), row.is_static);
	size_t len = std::min<size_t>(PQgetlength(r.get(), i, 2), sizeof(row.owner));
	std::memcpy(row.owner, PQgetvalue(r.get(), i, 2), len);
	row.owner_len = len;
	copy_text(row.node, sizeof(row.node), value(r, i, 4));
	row.taken_us = std::stoll(value(r, i, 5));
	return row;
}

// The addresses of block idx of a pool stored as prefix in blocks of
// block_len (the stored prefix is canonical: its host bits are zero).
in46_prefix block_prefix(const std::string &prefix, unsigned block_len, uint32_t idx)
{
	in46_prefix p{};
	size_t len = 0;
	if (ippool_aton(&p.addr, &len, prefix.c_str(), 0) != 0)
		return p;
	Space sp;
	sp.v6 = p.addr.len == 16;
	sp.width = sp.v6 ? 64 : 32;
	sp.block_len = block_len;
	uint64_t base = position_of(sp, p.addr);
	p.addr = addr_of(sp, base + (uint64_t(idx) << (sp.width - block_len)));
	if (sp.v6)
		p.addr.len = 16;
	p.prefixlen = static_cast<uint8_t>(block_len);
	return p;
}

gwcore_pgstore_block_row block_row(const Result &r, int i)
{
	gwcore_pgstore_block_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	row.idx = static_cast<uint32_t>(std::stoul(value(r, i, 1)));
	copy_text(row.node, sizeof(row.node), value(r, i, 2));
	std::string state = value(r, i, 3);
	row.state = state == "live"      ? GWCORE_PGSTORE_BLOCK_LIVE
	            : state == "expired" ? GWCORE_PGSTORE_BLOCK_EXPIRED
	                                 : GWCORE_PGSTORE_BLOCK_FREE;
	row.leases = std::stoull(value(r, i, 4));
	row.prefix = block_prefix(value(r, i, 5), static_cast<unsigned>(std::stoul(value(r, i, 6))),
	                          row.idx);
	return row;
}

gwcore_pgstore_pool_row pool_row(const Result &r, int i)
{
	gwcore_pgstore_pool_row row{};
	copy_text(row.pool, sizeof(row.pool), value(r, i, 0));
	std::string prefix = value(r, i, 1);
	copy_text(row.prefix, sizeof(row.prefix), prefix);
	row.family = prefix.find(':') == std::string::npos ? 4 : 6;
	copy_text(row.static_prefix, sizeof(row.static_prefix), value(r, i, 2));
	row.block_len = static_cast<unsigned>(std::stoul(value(r, i, 3)));
	row.blocks = static_cast<uint32_t>(std::stoul(value(r, i, 4)));
	row.blocks_owned = static_cast<uint32_t>(std::stoul(value(r, i, 5)));
	row.dynamic_leases = std::stoull(value(r, i, 6));
	row.static_leases = std::stoull(value(r, i, 7));
	row.oldest_taken_us = std::stoll(value(r, i, 8));
	row.newest_taken_us = std::stoll(value(r, i, 9));
	row.nodes_live = static_cast<uint32_t>(std::stoul(value(r, i, 10)));
	return row;
}

} // namespace

extern "C" int gwcore_pgstore_each_lease(const char *uri, const char *pool,
                                         unsigned request_timeout_ms,
                                         int (*fn)(const gwcore_pgstore_lease_row *, void *),
                                         void *ctx, char *err, size_t errlen)
{
	return each_row(uri, pool, request_timeout_ms,
	                "SELECT pool, addr, owner, static, coalesce(node, ''), (extract(epoch "
	                "FROM taken) * 1000000)::bigint FROM gwlease_leases WHERE $1 = '' OR "
	                "pool = $1 ORDER BY pool, addr",
	                lease_row, fn, ctx, err, errlen);
}

extern "C" int gwcore_pgstore_each_block(const char *uri, const char *pool,
                                         unsigned request_timeout_ms,
                                         int (*fn)(const gwcore_pgstore_block_row *, void *),
                                         void *ctx, char *err, size_t errlen)
{
	return each_row(
	        uri, pool, request_timeout_ms,
	        "SELECT b.pool, b.idx, coalesce(b.owner, ''), CASE WHEN b.owner IS NULL THEN "
	        "'free' WHEN n.generation = b.generation AND n.expires > clock_timestamp() THEN "
	        "'live' ELSE 'expired' END, (SELECT count(*) FROM gwlease_leases l WHERE l.pool = "
	        "b.pool AND l.block = b.idx), p.prefix, p.block_len FROM gwlease_blocks b JOIN "
	        "gwlease_pools p ON p.pool = b.pool LEFT JOIN gwlease_nodes n ON n.pool = b.pool "
	        "AND n.node = b.owner WHERE ($1 = '' OR b.pool = $1) AND (b.owner IS NOT NULL OR "
	        "EXISTS (SELECT 1 FROM gwlease_leases l WHERE l.pool = b.pool AND l.block = "
	        "b.idx)) ORDER BY b.pool, b.idx",
	        block_row, fn, ctx, err, errlen);
}

extern "C" int gwcore_pgstore_each_pool(const char *uri, const char *pool,
                                        unsigned request_timeout_ms,
                                        int (*fn)(const gwcore_pgstore_pool_row *, void *),
                                        void *ctx, char *err, size_t errlen)
{
	return each_row(
	        uri, pool, request_timeout_ms,
	        "SELECT p.pool, p.prefix, p.static_prefix, p.block_len, p.blocks, (SELECT "
	        "count(*) FROM gwlease_blocks b WHERE b.pool = p.pool AND b.owner IS NOT NULL), "
	        "l.dynamic, l.static, l.oldest, l.newest, (SELECT count(*) FROM gwlease_nodes n "
	        "WHERE n.pool = p.pool AND n.expires > clock_timestamp()) FROM gwlease_pools p "
	        "CROSS JOIN LATERAL (SELECT count(*) FILTER (WHERE NOT static) AS dynamic, "
	        "count(*) FILTER (WHERE static) AS static, coalesce((extract(epoch FROM "
	        "min(taken)) * 1000000)::bigint, 0) AS oldest, coalesce((extract(epoch FROM "
	        "max(taken)) * 1000000)::bigint, 0) AS newest FROM gwlease_leases WHERE pool = "
	        "p.pool) l WHERE $1 = '' OR p.pool = $1 ORDER BY p.pool",
	        pool_row, fn, ctx, err, errlen);
}
