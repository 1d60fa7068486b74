/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The gateway's logging, set up once per process for tests and fuzz targets:
 * a root context, the gateway's log categories and the standard-error
 * target, as the programs' start-up makes them. Free of any test framework.
 */
#ifndef GW_TEST_LOGGING_ONCE_H
#define GW_TEST_LOGGING_ONCE_H

/*
 * Set logging up on the first call; later calls do nothing. Returns 0, or -1
 * when the set-up failed (the first call's result is kept).
 */
int test_logging_once();

/*
 * The standard-error target's lines reduced to the message text: no colour,
 * no file name, no category name or number, as the pool's messages are
 * compared. Needs logging set up.
 */
void test_logging_plain_lines();

#endif
