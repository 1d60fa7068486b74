/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * A C program built against the installed lease store only: both of its
 * headers must compile as C11, and pkg-config's flags (or the CMake target)
 * must link it, SQLite and libpq included in a static link. It keeps leases
 * in a SQLite file of its own, asks the one interface for a PostgreSQL store
 * on a server that is not there (refused after the bounded wait), formats addresses
 * as the PostgreSQL store keeps them, and opens one against a server that is
 * not there (refused after the bounded wait). Exit status 1 at the first
 * check that does not hold.
 */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gwcore/lease.h>
#include <gwcore/lease_pg.h>

#include "consumer_check.h"

int main(void)
{
	char dir[] = "/tmp/gwcore-lease-consumer.XXXXXX";
	char uri[128];
	struct gwcore_lease_store *store = NULL;
	struct gwcore_lease_options opts;
	struct in46_addr a;
	char text[64];
	char err[256];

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

	memset(&a, 0, sizeof(a));
	a.len = 4;
	inet_pton(AF_INET, "10.1.2.3", &a.v4);
	CHECK(strcmp(gwcore_pgstore_addr_text(&a, text, sizeof(text)), "10.1.2.3") == 0);
	a.len = 8;
	inet_pton(AF_INET6, "2001:db8:1:2:aaaa::1", &a.v6);
	CHECK(strcmp(gwcore_pgstore_addr_text(&a, text, sizeof(text)), "2001:db8:1:2::") == 0);

	struct gwcore_pgstore_config cfg;
	memset(&cfg, 0, sizeof(cfg));
	cfg.size = sizeof(cfg);
	cfg.uri = "postgresql:///gw?host=/nonexistent/gwcore-consumer";
	cfg.node = "n1";
	cfg.pool = "p";
	cfg.prefix = "10.0.0.0/24";
	cfg.block_len = 28;
	cfg.ttl_ms = 1000;
	cfg.connect_timeout_s = 1;
	struct gwcore_pgstore *pg = (struct gwcore_pgstore *)&cfg;
	CHECK(gwcore_pgstore_open(&pg, &cfg, err, sizeof(err)) == -1);
	CHECK(pg == NULL);
	CHECK(strstr(err, "cannot reach the database server") != NULL);

	printf("lease consumer: checks passed\n");
	return 0;
}
