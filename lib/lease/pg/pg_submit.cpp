// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// A request of the PostgreSQL store (gwcore_pgstore::submit): its batch
// tried within one deadline, a batch whose connection broke while it
// committed read back from the database, a refusal once the bound is spent.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "pg_engine.h"

using namespace gwpg;

namespace
{

// A request the store cannot carry out as given.
bool malformed(const gwcore_pgstore_op &op)
{
	if (op.kind == GWCORE_PGSTORE_FIND)
		return op.addr.len != 4 && op.addr.len != 8 && op.addr.len != 16;
	if (op.kind != GWCORE_PGSTORE_ALLOC && op.kind != GWCORE_PGSTORE_RELEASE &&
	    op.kind != GWCORE_PGSTORE_FIND_OWNER && op.kind != GWCORE_PGSTORE_RENEW)
		return true;
	return !op.owner || !*op.owner || std::strlen(op.owner) > GWCORE_PGSTORE_OWNER_MAX;
}

// The requests a batch carried out (an address, or a find's answer).
int answered(const gwcore_pgstore_result *res, size_t n)
{
	int ok = 0;
	for (size_t i = 0; i < n; i++)
		ok += res[i].rc == 0 || res[i].rc == 1;
	return ok;
}

// A lock held by another session, a statement the server ended, a
// conflict: worth trying again while time is left.
bool passing(const DbError &e)
{
	return e.code == "55P03" || e.code == "57014" || e.code == "40001" || e.code == "40P01";
}

// What after_failure tells submit besides the answers of a committed batch.
constexpr int try_again = -1;
constexpr int give_up_now = -2;

} // namespace

void gwpg::refuse(gwcore_pgstore_result &r, int rc, const std::string &why)
{
	r.rc = rc;
	std::snprintf(r.text, sizeof(r.text), "%s", one_line(why).c_str());
}

int gwcore_pgstore::submit(const gwcore_pgstore_op *ops, gwcore_pgstore_result *res, size_t n)
{
	size_t need = 0;
	for (size_t i = 0; i < n; i++) {
		if (malformed(ops[i]))
			return -1;
		need += ops[i].kind == GWCORE_PGSTORE_ALLOC;
	}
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
			int rc = after_failure(e, attempt, give_up, res, n, why);
			if (rc >= 0)
				return rc;
			if (rc == give_up_now)
				break;
		}
	}
	for (size_t i = 0; i < n; i++)
		refuse(res[i], -1, why);
	return 0;
}

// After a failed try: the answers of a batch that did commit (>= 0), else
// whether to try again, with why for the refusal.
int gwcore_pgstore::after_failure(const DbError &e, int attempt, Clock::time_point give_up,
                                  const gwcore_pgstore_result *res, size_t n, std::string &why)
{
	int64_t no = e.lost ? batch_no : 0;
	batch_no = 0;
	db.rollback();
	why = std::string("store unavailable: ") + e.what();
	// The local pools may now disagree with the database.
	drop_blocks();
	if (no) {
		// Retrying a batch that did commit would answer its releases
		// "holds no address": its own answers stand.
		int outcome = outcome_of_batch(no, give_up);
		if (outcome == 1) {
			log_line("node %s: the connection broke while a batch committed; the "
			         "database has it, its answers stand",
			         node.c_str());
			st.batches++;
			st.changes += batch_changes;
			return answered(res, n);
		}
		if (outcome < 0)
			return give_up_now;
	}
	if (!e.lost && !passing(e) && gen && attempt >= 2)
		return give_up_now;
	// Another wait for the lock could not end before the deadline: its
	// refusal says what held it.
	if (e.code == "55P03" && give_up - Clock::now() < std::chrono::milliseconds(lock_ms()))
		return give_up_now;
	if (e.expired)
		fence(e.what());
	if (attempt > 0)
		std::this_thread::sleep_for(std::min<Clock::duration>(
		        std::chrono::milliseconds(50),
		        std::max<Clock::duration>(give_up - Clock::now(),
		                                  Clock::duration::zero())));
	if (Clock::now() >= give_up)
		return give_up_now;
	if (e.lost)
		db.close();
	return try_again;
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
