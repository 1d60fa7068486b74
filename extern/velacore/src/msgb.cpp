// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
#include <velacore/msgb.h>

#include <talloc.h>

extern "C" void *msgb_talloc_ctx_init(void *root_ctx, unsigned int pool_size)
{
	(void)pool_size;
	return talloc_named_const(root_ctx, 0, "msgb");
}
