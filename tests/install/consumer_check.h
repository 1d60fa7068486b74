/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The check of the install test's consumers, C and C++ alike: a condition
 * that does not hold is printed with its place, and the function returns 1.
 */
#ifndef GW_CONSUMER_CHECK_H
#define GW_CONSUMER_CHECK_H

#include <stdio.h>

#define CHECK(cond)                                                                                \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
			return 1;                                                                  \
		}                                                                                  \
	} while (0)

#endif
