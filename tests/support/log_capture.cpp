// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "log_capture.h"

#include <stdexcept>

#include <gwcore/debug.h>

#include "logging_once.h"

// Points the process-wide standard-error log target at a temporary file and reads that file back.
// Construction and destruction both put back the configured category levels and plain lines, so a
// set_level() ends with its capture. The target is shared, so two captures must not overlap: the
// first to end would send the other's messages to stderr.
static void reset_target()
{
	for (unsigned int i = 0; i < log_info.num_cat; i++)
		log_set_category_filter(vela_stderr_target, (int)i, log_info.cat[i].enabled,
		                        log_info.cat[i].loglevel);
	test_logging_plain_lines();
}

LogCapture::LogCapture() : file_(tmpfile())
{
	if (!file_)
		throw std::runtime_error("tmpfile failed");
	if (test_logging_once() != 0)
		throw std::runtime_error("logging set-up failed");
	reset_target();
	log_target_set_stream(vela_stderr_target, file_);
}

LogCapture::~LogCapture()
{
	// The target must let go of the file before fclose(), or later messages would go to a closed
	// stream.
	log_target_set_stream(vela_stderr_target, stderr);
	reset_target();
	fclose(file_);
}

std::string LogCapture::text() const
{
	std::string out;
	char buf[4096];
	size_t n;

	fflush(file_);
	rewind(file_);
	while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
		out.append(buf, n);
	fseek(file_, 0, SEEK_END);
	return out;
}

void LogCapture::clear()
{
	// The new file is opened first, so a failure leaves the present capture intact.
	FILE *fresh = tmpfile();

	if (!fresh)
		throw std::runtime_error("tmpfile failed");
	log_target_set_stream(vela_stderr_target, fresh);
	fclose(file_);
	file_ = fresh;
}

void LogCapture::set_level(int cat, int level)
{
	log_set_category_filter(vela_stderr_target, cat, 1, level);
}
