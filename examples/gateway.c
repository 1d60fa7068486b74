/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The address core as a gateway uses it, in C: one pool for an access point's
 * addresses, the End User Address of a Create PDP Context Request decoded, an
 * address allocated for it (dynamic, or the static one the subscriber names),
 * the End User Address of the response encoded, everything given back.
 *
 * Built against an installed copy:
 *   cc -std=c11 gateway.c $(pkg-config --cflags --libs gwcore talloc)
 * or with CMake (examples/CMakeLists.txt). Results go to standard output, the
 * pool's log lines to standard error. Exit status 1 when a step goes wrong.
 */
#include <stdio.h>
#include <string.h>

#include <talloc.h>           /* the root memory context that logging allocates under */
#include <velacore/logging.h> /* vela_init_logging2() and the standard-error target */
#include <gwcore/debug.h>     /* log_info: the gateway's log categories, DIP among them */
#include <gwcore/in46_addr.h> /* in46_addr and the End User Address codec */
#include <gwcore/ippool.h>    /* the pool and its prefix texts */

/*
 * The pool reports every refusal in one log line under DIP. Those lines go
 * nowhere until logging is set up with the gateway's categories: without
 * this call a library user sees result numbers and no reason.
 */
static void *setup_logging(void)
{
	void *root = talloc_named_const(NULL, 0, "gateway");

	if (!root || vela_init_logging2(root, &log_info) != 0) {
		fprintf(stderr, "logging not set up: the pool's reasons will not be shown\n");
		return root;
	}
	/* Plain lines: no colour, no source file names. */
	log_set_use_color(vela_stderr_target, 0);
	log_set_print_filename2(vela_stderr_target, 0);
	/* DIP shows failures only (level 5 and up); level 1 adds the blacklist notes. */
	log_set_category_filter(vela_stderr_target, DIP, 1, 1);
	return root;
}

/* A pool prefix text into a prefix; -1 when the text is not one (logged). */
static int parse_prefix(struct in46_prefix *out, const char *text)
{
	size_t prefixlen = 0;

	memset(out, 0, sizeof(*out));
	if (ippool_aton(&out->addr, &prefixlen, text, 0) != 0)
		return -1;
	out->prefixlen = (uint8_t)prefixlen;
	return 0;
}

static void print_eua(const struct eua_value *eua)
{
	uint32_t i;

	for (i = 0; i < eua->l; i++)
		printf("%s%02x", i ? " " : "", eua->v[i]);
}

/*
 * Serve one request as the peer sent its End User Address: decode it,
 * allocate, encode the answer. Returns the member, or NULL after printing
 * the refusal.
 */
static struct ippool_member *serve(struct ippool *pool, const uint8_t *value, uint32_t len,
                                   int wantstatic)
{
	struct eua_value request;
	struct eua_value answer;
	struct in46_addr addr[2];
	struct ippool_member *member = NULL;
	int rc;

	memset(&request, 0, sizeof(request));
	memcpy(request.v, value, len);
	request.l = len;
	printf("%s request ", wantstatic ? "static" : "dynamic");
	print_eua(&request);
	if (in46a_from_eua(&request, addr) != 1) {
		printf(": not a single-address End User Address\n");
		return NULL;
	}
	rc = ippool_newip(pool, &member, &addr[0], wantstatic);
	if (rc != 0) {
		/* -1 a plain refusal, otherwise the GTP cause to answer with. */
		if (rc == -1)
			printf(": refused\n");
		else
			printf(": refused with cause %d\n", -rc);
		return NULL;
	}
	memset(&answer, 0, sizeof(answer));
	if (in46a_to_eua(&member->addr, 1, &answer) != 0) {
		printf(": cannot encode %s\n", in46a_ntoa(&member->addr));
		ippool_freeip(pool, member);
		return NULL;
	}
	printf(": %s, answer ", in46a_ntoa(&member->addr));
	print_eua(&answer);
	printf("\n");
	return member;
}

int main(void)
{
	/* IPv4, no address: the peer asks for a dynamic one. */
	static const uint8_t want_any[] = {PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4};
	/* IPv4 10.1.0.9: the subscriber's static address. */
	static const uint8_t want_static[] = {PDP_EUA_ORG_IETF, PDP_EUA_TYPE_v4, 10, 1, 0, 9};
	struct in46_prefix dyn;
	struct in46_prefix stat;
	struct in46_prefix blacklist[1];
	struct ippool *pool = NULL;
	struct ippool_member *first;
	struct ippool_member *fixed;
	void *root = setup_logging();

	/* The gateway's own address, 192.168.100.1, is never handed out. */
	if (parse_prefix(&dyn, "192.168.100.0/24") != 0 ||
	    parse_prefix(&stat, "10.1.0.0/24") != 0 ||
	    parse_prefix(&blacklist[0], "192.168.100.1") != 0)
		return 1;
	if (ippool_new(&pool, &dyn, &stat, IPPOOL_SKIP_NETWORK | IPPOOL_SKIP_BROADCAST, blacklist,
	               1) != 0) {
		ippool_free(pool); /* may hold a partly built pool */
		return 1;
	}
	printf("pool %s: %u members\n", in46p_ntoa(&dyn), pool->listsize);

	first = serve(pool, want_any, sizeof(want_any), 0);
	fixed = serve(pool, want_static, sizeof(want_static), 1);
	/* The same static address again while it is in use: cause 204. */
	if (!first || !fixed || serve(pool, want_static, sizeof(want_static), 1) != NULL)
		return 1;

	if (ippool_freeip(pool, first) != 0 || ippool_freeip(pool, fixed) != 0)
		return 1;
	printf("released both\n");
	ippool_free(pool);
	(void)root; /* lives as long as logging does: until the process ends */
	return 0;
}
