// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <gwcore/startup.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <talloc.h>
#include <velacore/logging.h>
#include <velacore/msgb.h>

#include <gwcore/debug.h>

// Sets up a check program's process and reads its choice of run; the root context must exist
// first, because the message buffers and logging are both attached to it.
extern "C" void *gw_startup(int plain_categories)
{
	void *root = talloc_named_const(nullptr, 1, "Root context");

	msgb_talloc_ctx_init(root, 0);
	vela_init_logging2(root, &log_info);
	if (vela_stderr_target) {
		log_set_use_color(vela_stderr_target, 0);
		log_set_print_filename2(vela_stderr_target, 0);
		if (plain_categories) {
			log_set_print_category(vela_stderr_target, 0);
			log_set_print_category_hex(vela_stderr_target, 0);
		}
	}
	srand((unsigned int)time(nullptr));
	return root;
}

extern "C" int gw_wants_v6(int argc, char **argv)
{
	// argc is tested first, so argv[1] is not read when no argument was given.
	return argc >= 2 && strcmp(argv[1], "-v6") == 0;
}
