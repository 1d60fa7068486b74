/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * A calloc() that fails one kind of call, loaded into a program under test
 * with LD_PRELOAD: GW_FAIL_CALLOC="<count>x<size>" makes every call with
 * exactly those arguments return NULL; every other call goes to the calloc()
 * the program would have used (the C library's, or a sanitizer's).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void *(*calloc_fn)(size_t, size_t);

/* dlsym() may itself call calloc() before it knows the next one: served from here. */
static char bootstrap[4096];
static size_t bootstrap_used;
static int resolving;

static void *bootstrap_calloc(size_t n, size_t size)
{
	size_t bytes = (n * size + 15) & ~(size_t)15;

	if (size && n > sizeof(bootstrap) / size)
		return NULL;
	if (bytes > sizeof(bootstrap) - bootstrap_used)
		return NULL;
	bootstrap_used += bytes;
	return memset(bootstrap + bootstrap_used - bytes, 0, bytes);
}

static int is_the_failing_call(size_t n, size_t size)
{
	const char *want = getenv("GW_FAIL_CALLOC");
	unsigned long wn, wsize;

	return want && sscanf(want, "%lux%lu", &wn, &wsize) == 2 && n == wn && size == wsize;
}

void *calloc(size_t n, size_t size)
{
	static calloc_fn next;

	if (!next) {
		if (resolving)
			return bootstrap_calloc(n, size);
		resolving = 1;
		next = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
		resolving = 0;
		if (!next)
			abort();
	}
	if (is_the_failing_call(n, size))
		return NULL;
	return next(n, size);
}
