// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Faults of a COMMIT on the wire, for the PostgreSQL store's tests: the
// test binary that links pg_commit_fault.cpp takes libpq's PQsendQuery over
// (calling the real one through dlsym(RTLD_NEXT)), and when armed it breaks
// the connection of the next "COMMIT" in one of the ways a real network and
// server do, so that the store's handling of a commit whose outcome it did
// not see can be checked one case at a time. The store itself knows nothing
// of it: its connection simply breaks.
#ifndef GW_TESTS_LEASE_PG_COMMIT_FAULT_H
#define GW_TESTS_LEASE_PG_COMMIT_FAULT_H

#include <functional>

enum class CommitFault {
	none,
	// The server commits; the connection breaks before its answer is read.
	answer_lost,
	// The connection breaks before COMMIT is sent: the server rolls back.
	not_sent,
	// The node is cut off without the server noticing: the transaction
	// stays open on the server, holding its locks.
	abandoned,
	// Before COMMIT is sent the test's own step runs (before_commit()): a
	// server paused there, say, receives COMMIT only once it runs again,
	// after the node gave up waiting.
	step_first,
};

// The step a CommitFault::step_first runs, on the thread that sends COMMIT.
void before_commit(std::function<void()> step);

// The next COMMIT sent through PQsendQuery in this process meets fault; once.
void fail_next_commit(CommitFault fault);

// How many armed faults met their COMMIT since the process started.
int commit_faults_met();

#endif
