// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include "logging_once.h"

#include <talloc.h>
#include <velacore/logging.h>

#include <gwcore/debug.h>

// Sets logging up inside the initialiser of a static local, which the language runs once even when
// first calls race, and applies the line format in a separate function that needs that set-up
// done.
int test_logging_once()
{
	static int rc = [] {
		void *root = talloc_named_const(nullptr, 1, "test root");

		if (!root || vela_init_logging2(root, &log_info) != 0 || !vela_stderr_target)
			return -1;
		return 0;
	}();

	return rc;
}

void test_logging_plain_lines()
{
	log_set_use_color(vela_stderr_target, 0);
	log_set_print_filename2(vela_stderr_target, 0);
	log_set_print_category(vela_stderr_target, 0);
	log_set_print_category_hex(vela_stderr_target, 0);
}
