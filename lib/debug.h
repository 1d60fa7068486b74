/*
 * Log categories of the gateway, and the start-up that every program shares.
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

#endif /* GW_DEBUG_H */
