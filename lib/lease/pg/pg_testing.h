// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// What the tests of the PostgreSQL lease store may do to it that no caller
// can: make a batch's COMMIT lose its connection in one of the ways a real
// network and server do, so that the store's handling of a commit whose
// outcome it did not see can be checked one case at a time.
#ifndef GW_LEASE_PG_TESTING_H
#define GW_LEASE_PG_TESTING_H

#include <gwcore/lease_pg.h>

enum {
	// The server commits; the connection breaks before its answer arrives.
	GWCORE_PGSTORE_COMMIT_ANSWER_LOST = 1,
	// The connection breaks before COMMIT is sent: the server rolls back.
	GWCORE_PGSTORE_COMMIT_NOT_SENT = 2,
	// The node is cut off without the server noticing: the transaction
	// stays open on the server, holding its locks.
	GWCORE_PGSTORE_COMMIT_ABANDONED = 3,
};

// The next batch's COMMIT meets fault (one of the above); once.
void gwcore_pgstore_fail_next_commit(gwcore_pgstore *store, int fault);

#endif
