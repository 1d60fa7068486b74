/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The start-up that every check program shares: memory contexts, logging
 * and the random seed, then the selection of the run by the first argument.
 * A library user does not need it: see the logging set-up in the README.
 */
#ifndef GW_STARTUP_H
#define GW_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The start-up sequence of a check program: the root talloc context
 * "Root context", the message-buffer context under it, logging with log_info,
 * the standard-error target without colour and without file names (and,
 * with plain_categories nonzero, without category names or numbers), and the
 * random generator seeded from the time. Results of the set-up calls are not
 * tested: a program goes on without logging rather than not at all.
 * Returns the root context, which lives until the process ends.
 */
void *gw_startup(int plain_categories);

/* 1 when the first argument is present and is exactly "-v6", else 0. */
int gw_wants_v6(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* GW_STARTUP_H */
