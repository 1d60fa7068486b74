/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Log categories of the gateway: the category numbers that log calls pass,
 * the logging description that hands them to the logging layer, and the
 * shutdown of logging.
 *
 * Setting up: vela_init_logging2(ctx, &log_info) allocates the
 * standard-error target under the talloc context ctx. ctx may be NULL: the
 * target is then a talloc block of its own. Until gwcore_log_shutdown(),
 * ctx must not be freed: freeing it frees the target, and the next log line
 * (every pool failure logs one) would write through freed memory. Before
 * the set-up, and after the shutdown, nothing is logged and every call of
 * the pool and the address module still works.
 */
#ifndef GW_DEBUG_H
#define GW_DEBUG_H

#include <velacore/logging.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Category numbers: the index into the category table. Only DIP is used so far. */
enum {
	DIP,    /* IP pool and address handling */
	DTUN,   /* tunnel interface */
	DGGSN,  /* GGSN */
	DSGSN,  /* SGSN emulator */
	DICMP6, /* ICMPv6 */
};

/* The gateway's logging description: five categories, static storage. */
extern const struct log_info log_info;

/*
 * End logging: the standard-error target is freed and vela_stderr_target
 * becomes NULL, so nothing is logged afterwards and the context given to
 * vela_init_logging2() may be freed. Without a set-up it does nothing; a
 * new vela_init_logging2() starts logging again. The log_set_* calls take a
 * target, so they must not be given vela_stderr_target while it is NULL.
 */
void gwcore_log_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* GW_DEBUG_H */
