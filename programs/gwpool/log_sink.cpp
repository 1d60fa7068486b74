// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include "log_sink.h"

#include <cstdio>

#include <talloc.h>
#include <velacore/logging.h>

#include <gwcore/debug.h>

namespace gwpool
{
namespace
{

/* Everything written since the last clear. */
std::string captured;

ssize_t sink_write(void *, const char *buf, size_t size)
{
	captured.append(buf, size);
	return (ssize_t)size;
}

} // namespace

bool log_sink_open()
{
	static const cookie_io_functions_t io = {nullptr, sink_write, nullptr, nullptr};
	void *root = talloc_named_const(nullptr, 0, "gwpool");
	FILE *stream = fopencookie(nullptr, "w", io);

	if (!root || !stream || vela_init_logging2(root, &log_info) != 0 || !vela_stderr_target)
		return false;
	/* Unbuffered: each report is in captured as soon as logp2() returns. */
	setvbuf(stream, nullptr, _IONBF, 0);
	log_target_set_stream(vela_stderr_target, stream);
	log_set_use_color(vela_stderr_target, 0);
	log_set_print_filename2(vela_stderr_target, 0);
	log_set_print_category(vela_stderr_target, 0);
	log_set_print_category_hex(vela_stderr_target, 0);
	/* Failure reports only: the detail notes of construction are not reasons. */
	log_set_category_filter(vela_stderr_target, DIP, 1, 7);
	return true;
}

void log_sink_clear()
{
	captured.clear();
}

std::string log_sink_reason()
{
	size_t end = captured.size();

	while (end > 0 && captured[end - 1] == '\n')
		end--;
	size_t start = captured.rfind('\n', end == 0 ? 0 : end - 1);
	start = start == std::string::npos ? 0 : start + 1;
	if (start >= end)
		return "unknown reason";
	return captured.substr(start, end - start);
}

} // namespace gwpool
