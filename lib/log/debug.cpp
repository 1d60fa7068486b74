// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <gwcore/debug.h>

#include <talloc.h>

static const struct log_info_cat default_categories[] = {
        {"DIP", nullptr, "IP Pool and other groups", 5, 1},
        {"DTUN", nullptr, "Tunnel interface", 5, 1},
        {"DGGSN", nullptr, "GGSN", 5, 1},
        {"DSGSN", nullptr, "SGSN Emulator", 3, 1},
        {"DICMP6", nullptr, "ICMPv6", 5, 1},
};

/* Indexed by category number: the order follows the enum in debug.h. */
static_assert(sizeof(default_categories) / sizeof(default_categories[0]) == DICMP6 + 1);

extern "C" const struct log_info log_info = {
        nullptr,
        default_categories,
        sizeof(default_categories) / sizeof(default_categories[0]),
};

extern "C" void gwcore_log_shutdown(void)
{
	/* Out of use first: the freed target is never reached through the global. */
	struct log_target *t = vela_stderr_target;

	vela_stderr_target = nullptr;
	talloc_free(t);
}
