/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * The member hash of the IP address pool: Bob Jenkins' lookup2 hash, computed
 * on 64-bit words. Every addition, subtraction and shift works on all 64 bits,
 * so the results differ from those of the 32-bit form of lookup2; the pool's
 * bucket choice depends on these exact values.
 */
#ifndef GW_LOOKUP_H
#define GW_LOOKUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Hash length bytes of k (read one byte at a time: no alignment needed),
 * starting from the initial value level (the pool passes 0). k may be NULL
 * when length is 0. Always succeeds; returns the 64-bit hash.
 */
uint64_t lookup(const uint8_t *k, uint64_t length, uint64_t level);

#ifdef __cplusplus
}
#endif

#endif /* GW_LOOKUP_H */
