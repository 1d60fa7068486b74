/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/* Message-buffer memory context of the core utility layer. */
#ifndef VELACORE_MSGB_H
#define VELACORE_MSGB_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Create the talloc context that message buffers are allocated under, as a
 * named child "msgb" of root_ctx. pool_size is reserved for a pooled context
 * and must be 0. Returns the context, or NULL when it cannot be allocated.
 */
void *msgb_talloc_ctx_init(void *root_ctx, unsigned int pool_size);

#ifdef __cplusplus
}
#endif

#endif /* VELACORE_MSGB_H */
