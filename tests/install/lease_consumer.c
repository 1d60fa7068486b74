/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * A C program built against the installed lease store only: its header
 * must compile as C11, and pkg-config's flags (or the CMake target) must
 * link it, SQLite and libpq included in a static link. It keeps leases in a
 * SQLite file of its own and asks the one interface for a PostgreSQL store
 * on a server that is not there (refused after the bounded wait), then for
 * a sqlite: store with a PostgreSQL option (refused at once, naming it).
 * Exit status 1 at the first check that does not hold.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gwcore/lease.h>

#include "consumer_check.h"

int main(void)
{
	char dir[] = "/tmp/gwcore-lease-consumer.XXXXXX";
	char uri[128];
	struct gwcore_lease_store *store = NULL;
	struct gwcore_lease_options opts;

	CHECK(mkdtemp(dir) != NULL);
	snprintf(uri, sizeof(uri), "sqlite:%s/leases.db", dir);
	CHECK(gwcore_lease_open(&store, uri, NULL) == GWCORE_LEASE_EOPEN);
	gwcore_lease_options_init(&opts);
	opts.create = 1;
	CHECK(gwcore_lease_open(&store, uri, &opts) == 0);
	CHECK(gwcore_lease_close(store) == 0);
	snprintf(uri, sizeof(uri), "%s/leases.db", dir);
	unlink(uri);
	snprintf(uri, sizeof(uri), "%s/leases.db-wal", dir);
	unlink(uri);
	snprintf(uri, sizeof(uri), "%s/leases.db-shm", dir);
	unlink(uri);
	CHECK(rmdir(dir) == 0);

	store = NULL;
	gwcore_lease_options_init(&opts);
	opts.connect_timeout_s = 1;
	CHECK(gwcore_lease_open(&store, "postgresql:///gw?host=/nonexistent/gwcore-consumer",
	                        &opts) == GWCORE_LEASE_EOPEN);
	CHECK(store == NULL);
	CHECK(strncmp(gwcore_lease_errmsg(NULL), "cannot reach the database server", 32) == 0);

	gwcore_lease_options_init(&opts);
	opts.node = "n1";
	CHECK(gwcore_lease_open(&store, "sqlite:/nonexistent/leases.db", &opts) ==
	      GWCORE_LEASE_EINVAL);
	CHECK(strncmp(gwcore_lease_errmsg(NULL), "node is an option of postgresql://", 34) == 0);

	printf("lease consumer: checks passed\n");
	return 0;
}
