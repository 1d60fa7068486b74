/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * The parent's own program, over the shared or the static library.
 */
#include <stdio.h>
#include <string.h>

#include <gwcore/in46_addr.h>
#include <gwcore/version.h>

int main(void)
{
	struct in46_addr a;

	memset(&a, 0, sizeof(a));
	a.len = 4;
	a.v4.s_addr = 0x0100007f; /* 127.0.0.1 in network order on a little-endian machine */
	printf("gwcore %s as a subproject: %s\n", gwcore_version(), in46a_ntoa(&a));
	return strcmp(gwcore_version(), GWCORE_VERSION_STRING) != 0;
}
