#include "fuzz_support.h"

#include <cstdarg>

#include <gwcore/debug.h>

#include "logging_once.h"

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
