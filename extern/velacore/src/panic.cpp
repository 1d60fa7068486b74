// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <velacore/utils.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void vela_panic(const char *fmt, ...)
{
	va_list ap;

	/* Lines printed before the failure must stay ahead of the message. */
	fflush(stdout);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fflush(stderr);
	abort();
}

extern "C" void vela_assert_failed(const char *expr, const char *file, int line)
{
	const char *base = strrchr(file, '/');

	vela_panic(VELA_ASSERT_FORMAT, expr, base ? base + 1 : file, line);
}
