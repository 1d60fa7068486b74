// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <velacore/logging.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <talloc.h>

// Filters log messages by category and level, formats each accepted one into a stack buffer and
// writes it to the target's stream. Initialization installs a description and a target whose
// per-category arrays are sized from it; later calls check category numbers against that
// description before indexing the arrays. The query and the logging call share one test, so they
// apply the same rules. The setters write straight into the target, so they need one that
// initialization has created.
struct log_target *vela_stderr_target = nullptr;

/* The description in force; NULL until logging is set up. */
static const struct log_info *g_info = nullptr;

extern "C" int vela_init_logging2(void *ctx, const struct log_info *inf)
{
	struct log_target *t = talloc_zero(ctx, struct log_target);

	if (!t)
		return -ENOMEM;
	// Both arrays are children of t, so freeing t on failure releases them too. An empty table
	// still gets one byte per array.
	t->levels = talloc_zero_array(t, uint8_t, inf->num_cat ? inf->num_cat : 1);
	t->enabled = talloc_zero_array(t, uint8_t, inf->num_cat ? inf->num_cat : 1);
	if (!t->levels || !t->enabled) {
		talloc_free(t);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < inf->num_cat; i++) {
		t->levels[i] = inf->cat[i].loglevel;
		t->enabled[i] = inf->cat[i].enabled;
	}
	t->stream = stderr;
	t->use_color = 1;
	t->print_filename = 1;
	t->print_category = 1;
	t->print_category_hex = 1;

	// Published only after every allocation has succeeded, so a failure leaves the earlier set-up
	// in force.
	g_info = inf;
	vela_stderr_target = t;
	return 0;
}

static bool should_log(const struct log_target *t, int subsys, unsigned int level)
{
	if (!g_info || !t || subsys < 0 || (unsigned int)subsys >= g_info->num_cat)
		return false;
	// A level equal to the threshold passes: with threshold 3, level 3 is logged and level 2
	// dropped.
	if (!t->enabled[subsys] || level < t->levels[subsys])
		return false;
	return !g_info->filter_fn || g_info->filter_fn(subsys, level);
}

extern "C" int vela_log_enabled(int subsys, unsigned int level)
{
	return should_log(vela_stderr_target, subsys, level);
}

static const char *base_name(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash ? slash + 1 : path;
}

/*
 * The whole line is formatted into one buffer and written with one call, so
 * lines of one process never interleave mid-line on a shared stream.
 */
extern "C" void logp2(int subsys, unsigned int level, const char *file, int line, int cont,
                      const char *format, ...)
{
	struct log_target *t = vela_stderr_target;
	char buf[4096];
	size_t n = 0;
	va_list ap;
	int rc;

	if (!should_log(t, subsys, level))
		return;

	const struct log_info_cat *cat = &g_info->cat[subsys];
	bool color = t->use_color && cat->color;

	// snprintf returns the length it wanted, not what it stored. With 10 bytes left, a result of 9
	// advances n by 9, and so does 50, so n stays below the buffer size and the remaining space
	// never wraps round.
	auto append = [&](int written) {
		if (written > 0)
			n += ((size_t)written < sizeof(buf) - n) ? (size_t)written
			                                         : sizeof(buf) - 1 - n;
	};

	if (color)
		append(snprintf(buf + n, sizeof(buf) - n, "%s", cat->color));
	if (!cont) {
		if (t->print_category_hex)
			append(snprintf(buf + n, sizeof(buf) - n, "<%4.4x> ",
			                (unsigned int)subsys));
		if (t->print_category)
			append(snprintf(buf + n, sizeof(buf) - n, "<%s> ", cat->name));
		if (t->print_filename && file)
			append(snprintf(buf + n, sizeof(buf) - n, "%s:%d ", base_name(file), line));
	}
	va_start(ap, format);
	rc = vsnprintf(buf + n, sizeof(buf) - n, format, ap);
	va_end(ap);
	append(rc);
	if (color)
		append(snprintf(buf + n, sizeof(buf) - n, "\033[0;m"));

	// Written by count, so the terminator stays out; the flush hands the line over before the
	// caller continues.
	fwrite(buf, 1, n, t->stream);
	fflush(t->stream);
}

extern "C" void log_set_use_color(struct log_target *target, int use_color)
{
	target->use_color = use_color;
}

extern "C" void log_set_print_filename2(struct log_target *target, int mode)
{
	target->print_filename = mode;
}

extern "C" void log_set_print_category(struct log_target *target, int enable)
{
	target->print_category = enable;
}

extern "C" void log_set_print_category_hex(struct log_target *target, int enable)
{
	target->print_category_hex = enable;
}

extern "C" void log_set_category_filter(struct log_target *target, int category, int enable,
                                        int level)
{
	if (!g_info || category < 0 || (unsigned int)category >= g_info->num_cat)
		return;
	target->enabled[category] = enable ? 1 : 0;
	target->levels[category] = (uint8_t)level;
}

extern "C" void log_target_set_stream(struct log_target *target, FILE *stream)
{
	target->stream = stream;
}
