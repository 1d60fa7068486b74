/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Panic and assertion of the core utility layer.
 *
 * Every check in the programs and every guard against a programming error in
 * the libraries goes through VELA_ASSERT. It is active in every build type:
 * there is no NDEBUG switch, because the checks are the programs' purpose and
 * the guards protect memory.
 */
#ifndef VELACORE_UTILS_H
#define VELACORE_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Format like printf, flush standard output (so everything printed before a
 * failed check stays ahead of the message), write the text to standard error
 * and end the process with abort(). Never returns.
 */
void vela_panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* The text of every failed assertion: the condition, the file's name, the line. */
#define VELA_ASSERT_FORMAT "Assert failed %s %s:%d\n"

/*
 * Report a failed assertion: panics with VELA_ASSERT_FORMAT, "Assert failed
 * <expr> <file>:<line>", where <file> is the base name of the path given (no build paths in
 * messages). Never returns.
 */
void vela_assert_failed(const char *expr, const char *file, int line) __attribute__((noreturn));

#define VELA_ASSERT(exp)                                                                           \
	do {                                                                                       \
		if (!(exp))                                                                        \
			vela_assert_failed(#exp, __FILE__, __LINE__);                              \
	} while (0)

/*
 * As VELA_ASSERT, for code that names its source itself: name is reported as
 * given. Header-only code uses it so that its messages do not carry the path
 * of whichever header copy a program was built with.
 */
#define VELA_ASSERT_NAMED(exp, name)                                                               \
	do {                                                                                       \
		if (!(exp))                                                                        \
			vela_panic(VELA_ASSERT_FORMAT, #exp, name, __LINE__);                      \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif /* VELACORE_UTILS_H */
