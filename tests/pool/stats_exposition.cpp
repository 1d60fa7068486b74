// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// Writes one pool's statistics as ippool_stats_format() gives them, for the
// check by an independent parser of the text format (check_exposition.py).
// The pool and what is done with it are fixed: the checker knows the counts.
//   stats_exposition LABEL
#include <cstdio>
#include <cstring>
#include <vector>

#include <gwcore/ippool.h>

static struct in46_prefix prefix(const char *text)
{
	struct in46_prefix p = {};
	size_t len = 0;

	if (ippool_aton(&p.addr, &len, text, 0) != 0)
		return p;
	p.prefixlen = (uint8_t)len;
	return p;
}

/* 10.0.0.0/29 with a static /30: 5 dynamic and 1 static taken, 2 dynamic given back, refusals. */
static int exercise(struct ippool *pool)
{
	struct in46_addr any = prefix("0.0.0.0").addr;
	struct in46_addr st = prefix("10.1.0.2").addr;
	struct in46_addr out = prefix("10.9.0.1").addr;
	struct in46_addr v6 = prefix("::").addr;
	struct ippool_member *m[5];

	for (auto &x : m) {
		if (ippool_newip(pool, &x, &any, 0) != 0)
			return -1;
	}
	struct ippool_member *s;
	if (ippool_newip(pool, &s, &st, 1) != 0 || ippool_freeip(pool, m[0]) != 0 ||
	    ippool_freeip(pool, m[1]) != 0)
		return -1;
	/* One -204, two -1, one -220; one failed release. */
	if (ippool_newip(pool, &s, &st, 1) != -204 || ippool_newip(pool, &s, &out, 1) != -1 ||
	    ippool_newip(pool, &s, nullptr, 0) != -1 || ippool_newip(pool, &s, &v6, 0) != -220 ||
	    ippool_freeip(pool, m[0]) != -1)
		return -1;
	return 0;
}

int main(int argc, char **argv)
{
	struct in46_prefix dyn = prefix("10.0.0.0/29"), stat = prefix("10.1.0.0/30");
	struct ippool *pool = nullptr;
	struct ippool_stats st = {};

	if (argc != 2) {
		fprintf(stderr, "usage: stats_exposition LABEL\n");
		return 2;
	}
	if (ippool_new(&pool, &dyn, &stat, 0, nullptr, 0) != 0 || exercise(pool) != 0) {
		fprintf(stderr, "stats_exposition: the pool did not serve as expected\n");
		return 1;
	}
	st.size = sizeof(st);
	std::vector<char> buf(IPPOOL_STATS_TEXT_SIZE(strlen(argv[1])));
	if (ippool_stats(pool, &st) != 0 ||
	    ippool_stats_format(&st, argv[1], buf.data(), buf.size()) < 0) {
		fprintf(stderr, "stats_exposition: no text\n");
		return 1;
	}
	fputs(buf.data(), stdout);
	ippool_free(pool);
	return 0;
}
