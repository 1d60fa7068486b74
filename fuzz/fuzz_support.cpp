#include "fuzz_support.h"

#include <cstdarg>

#include <talloc.h>

#include <gwcore/debug.h>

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
	static void *root = nullptr;

	if (root)
		return;
	root = talloc_named_const(nullptr, 1, "fuzz root");
	if (vela_init_logging2(root, &log_info) != 0 || !vela_stderr_target)
		fuzz_fail("logging set-up failed");
	FILE *sink = fopen("/dev/null", "w");
	if (!sink)
		fuzz_fail("cannot open /dev/null");
	log_target_set_stream(vela_stderr_target, sink);
	log_set_category_filter(vela_stderr_target, DIP, 1, 1);
}
