/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Capture of what the gateway logs, for tests that check log messages.
 *
 * A LogCapture sets up logging once per process (with the gateway's
 * categories, plain lines: no colour, file name or category prefix), points
 * the standard-error target at a temporary file while it lives, and gives the
 * captured text back. Levels can be lowered to see detail notes.
 */
#ifndef GW_TEST_LOG_CAPTURE_H
#define GW_TEST_LOG_CAPTURE_H

#include <cstdio>
#include <string>

class LogCapture
{
      public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	/* Everything logged since construction or the last clear(). */
	std::string text() const;
	void clear();
	/* Log category cat from level on (1 shows detail notes). */
	void set_level(int cat, int level);

      private:
	FILE *file_;
};

#endif
