/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Log categories of the gateway: the category numbers that log calls pass,
 * and the logging description that hands them to the logging layer.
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

#ifdef __cplusplus
}
#endif

#endif /* GW_DEBUG_H */
