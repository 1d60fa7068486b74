/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Helpers shared by the fuzz targets: reading typed values from the fuzzer's
 * bytes, failing loudly on a broken invariant, quiet logging, and marking
 * bytes that the code under test must not read.
 */
#ifndef GW_FUZZ_SUPPORT_H
#define GW_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sanitizer/asan_interface.h>

/*
 * A broken invariant: print why and abort, so that libFuzzer records the
 * input as a crash. The message names the target and the check.
 */
[[noreturn]] __attribute__((format(printf, 1, 2))) void fuzz_fail(const char *fmt, ...);

#define FUZZ_CHECK(cond)                                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			fuzz_fail("%s:%d: check failed: %s", __FILE__, __LINE__, #cond);           \
	} while (0)

/*
 * Set up the gateway's logging once, writing to /dev/null: the pool logs one
 * line per refusal, which would drown the fuzzer's own output. DIP is opened
 * down to the detail notes, so every message the pool can log is formatted.
 */
void fuzz_quiet_logging();

/*
 * From now on, what the gateway logs is kept in memory as plain lines (the
 * message text alone: no colour, category or file name), for checks of the
 * exact log line. fuzz_logged() gives everything logged since its last call.
 */
void fuzz_capture_logging();
std::string fuzz_logged();

/*
 * Consumes the fuzzer's bytes from the front. Past the end every read gives
 * zero, so a short input is still a complete (if dull) test case.
 */
class FuzzReader
{
      public:
	FuzzReader(const uint8_t *data, size_t size) : data_(data), size_(size)
	{
	}

	size_t remaining() const
	{
		return size_ - pos_;
	}
	bool empty() const
	{
		return pos_ >= size_;
	}

	uint8_t u8()
	{
		return pos_ < size_ ? data_[pos_++] : 0;
	}
	uint16_t u16()
	{
		uint16_t v = u8();
		return (uint16_t)(v << 8 | u8());
	}
	uint32_t u32()
	{
		uint32_t v = u16();
		return v << 16 | u16();
	}
	uint64_t u64()
	{
		uint64_t v = u32();
		return v << 32 | u32();
	}
	/* Copy up to n bytes into dst and zero the rest of the n; returns the count copied. */
	size_t bytes(void *dst, size_t n)
	{
		size_t k = n < remaining() ? n : remaining();

		if (n == 0)
			return 0;
		memcpy(dst, data_ + pos_, k);
		memset((uint8_t *)dst + k, 0, n - k);
		pos_ += k;
		return k;
	}

      private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

/*
 * Bytes that the code under test must neither read nor write: with
 * AddressSanitizer, any access to them is reported at once. Poisoned ranges
 * must be made accessible again before the memory is freed or reused.
 */
inline void fuzz_poison(const void *p, size_t n)
{
	ASAN_POISON_MEMORY_REGION(p, n);
}
inline void fuzz_unpoison(const void *p, size_t n)
{
	ASAN_UNPOISON_MEMORY_REGION(p, n);
}

#endif
