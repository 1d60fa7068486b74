/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Logging of the core utility layer.
 *
 * A program describes its log categories in a struct log_info and hands it to
 * vela_init_logging2() once at start-up. A message is written to a target when
 * its category is enabled there and its level is at or above the category's
 * level on that target. Levels run upward with severity: 1 is a detail note,
 * 7 a failure report.
 *
 * There is one target, vela_stderr_target, which writes to standard error by
 * default; log_target_set_stream() points it at another stream (tests use this
 * to see what was logged).
 */
#ifndef VELACORE_LOGGING_H
#define VELACORE_LOGGING_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One log category, as a program's category table lists it. */
struct log_info_cat {
	const char *name;        /* short name, printed as "<name> " when category printing is on */
	const char *color;       /* ANSI colour sequence for the category, or NULL for none */
	const char *description; /* one line of help text */
	uint8_t loglevel;        /* default level: messages below it are dropped */
	uint8_t enabled;         /* 1 when the category is logged at all */
};

/* A program's logging description; must outlive the process's logging. */
struct log_info {
	/* optional extra filter: message is dropped when it returns 0; NULL accepts all */
	int (*filter_fn)(int subsys, unsigned int level);
	const struct log_info_cat *cat; /* category table, indexed by category number */
	unsigned int num_cat;           /* entries in cat */
};

/* Where log lines go and how they look. Created by vela_init_logging2(). */
struct log_target {
	FILE *stream;           /* destination; standard error unless redirected */
	int use_color;          /* wrap lines in the category's colour */
	int print_filename;     /* 0: no source location; 1: "file:line " before the text */
	int print_category;     /* "<name> " before the text */
	int print_category_hex; /* "<000n> " before the text */
	uint8_t *levels;        /* per category: current level (num_cat entries) */
	uint8_t *enabled;       /* per category: 1 when logged (num_cat entries) */
};

/* The standard-error target; NULL until vela_init_logging2() has run. */
extern struct log_target *vela_stderr_target;

/*
 * Set up logging for the categories of inf, with the target's state allocated
 * under the talloc context ctx. inf is kept by reference. Calling it again
 * replaces the earlier set-up (its memory stays with its context).
 * Returns 0, or -ENOMEM when the target cannot be allocated (logging then
 * stays as it was).
 */
int vela_init_logging2(void *ctx, const struct log_info *inf);

/*
 * Log one message. subsys is the category number, level the message's level,
 * file and line its source location, cont nonzero for a continuation of the
 * previous line (no prefix is printed). A category number outside the table
 * is dropped, as is everything before vela_init_logging2().
 */
void logp2(int subsys, unsigned int level, const char *file, int line, int cont, const char *format,
           ...) __attribute__((format(printf, 6, 7)));

/*
 * 1 when logp2() would write a message of category subsys at level to the
 * standard-error target, else 0: a caller can skip building the arguments of
 * a message that would be dropped.
 */
int vela_log_enabled(int subsys, unsigned int level);

void log_set_use_color(struct log_target *target, int use_color);
/* mode 0: no source file name; mode 1: the base name and line */
void log_set_print_filename2(struct log_target *target, int mode);
void log_set_print_category(struct log_target *target, int enable);
void log_set_print_category_hex(struct log_target *target, int enable);

/* Change one category's filter on a target; an unknown category is ignored. */
void log_set_category_filter(struct log_target *target, int category, int enable, int level);

/* Redirect a target; stream must stay open while logging goes on. */
void log_target_set_stream(struct log_target *target, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* VELACORE_LOGGING_H */
