// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "fuzz_support.h"

#include <cstdarg>

#include <velacore/logging.h>

#include <gwcore/debug.h>

#include "logging_once.h"

// Ends the process on a broken invariant and steers the log stream: to /dev/null at first, then,
// once capture is asked for, into one shared string that fuzz_logged() drains.
void fuzz_fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	fputs("fuzz invariant broken: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	fflush(stderr);
	abort();
}

void fuzz_quiet_logging()
{
	static bool done = false;

	if (done)
		return;
	done = true;
	if (test_logging_once() != 0)
		fuzz_fail("logging set-up failed");
	FILE *sink = fopen("/dev/null", "w");
	if (!sink)
		fuzz_fail("cannot open /dev/null");
	log_target_set_stream(vela_stderr_target, sink);
	log_set_category_filter(vela_stderr_target, DIP, 1, 1);
}

static std::string captured;

static ssize_t capture_write(void *, const char *buf, size_t n)
{
	captured.append(buf, n);
	return (ssize_t)n;
}

void fuzz_capture_logging()
{
	static FILE *sink = nullptr;

	// Does its work only once, so a later call here cannot point the stream back at /dev/null.
	fuzz_quiet_logging();
	if (!sink) {
		cookie_io_functions_t io = {nullptr, capture_write, nullptr, nullptr};

		sink = fopencookie(nullptr, "w", io);
		if (!sink)
			fuzz_fail("cannot open the log capture");
		// Unbuffered, so that text reaches captured at once instead of waiting in stdio's buffer
		// while fuzz_logged() reads.
		setvbuf(sink, nullptr, _IONBF, 0);
	}
	log_target_set_stream(vela_stderr_target, sink);
	test_logging_plain_lines();
	captured.clear();
}

std::string fuzz_logged()
{
	std::string out;

	// The swap leaves captured empty, so the next call returns only newer text.
	out.swap(captured);
	return out;
}
