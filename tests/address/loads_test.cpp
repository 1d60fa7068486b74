// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * The byte-order loads and the assertion of the core utility layer.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <velacore/core/bit16gen.h>
#include <velacore/core/bit32gen.h>
#include <velacore/utils.h>
#include "death_test.h"

namespace
{

struct Load32Case {
	uint8_t bytes[4];
	uint8_t n;
	uint32_t le; /* vela_load32le_ext */
	uint32_t be; /* vela_load32be_ext */
};

/* Bytes with the top bit set catch a load that reads them as signed. */
const Load32Case load32_cases[] = {
        {{0xee, 0xee, 0xee, 0xee}, 0, 0x00000000, 0x00000000},
        {{0xff, 0xee, 0xee, 0xee}, 1, 0x000000ff, 0xff000000},
        {{0xab, 0xcd, 0xee, 0xee}, 2, 0x0000cdab, 0xabcd0000},
        {{0x80, 0x81, 0x82, 0xee}, 3, 0x00828180, 0x80818200},
        {{0x0a, 0x0b, 0x0c, 0x0d}, 4, 0x0d0c0b0a, 0x0a0b0c0d},
        {{0xff, 0xff, 0xff, 0xff}, 4, 0xffffffff, 0xffffffff},
};

struct Load16Case {
	uint8_t bytes[2];
	uint8_t n;
	uint16_t be;
};

const Load16Case load16_cases[] = {
        {{0xee, 0xee}, 0, 0x0000},
        {{0xab, 0xee}, 1, 0xab00},
        {{0xab, 0xcd}, 2, 0xabcd},
        {{0x80, 0xff}, 2, 0x80ff},
};

/* An odd offset into an aligned buffer: the loads take unaligned wire data. */
struct Unaligned {
	alignas(8) uint8_t storage[16];
	const uint8_t *at(const uint8_t *bytes, size_t n)
	{
		memset(storage, 0xee, sizeof(storage));
		memcpy(storage + 1, bytes, n);
		return storage + 1;
	}
};

TEST(ByteOrderLoad, Load32ExtTable)
{
	Unaligned buf;

	for (const auto &c : load32_cases) {
		SCOPED_TRACE(testing::Message()
		             << "n=" << int(c.n) << " le=0x" << std::hex << c.le);
		const uint8_t *p = buf.at(c.bytes, c.n);
		EXPECT_EQ(vela_load32le_ext(p, c.n), c.le);
		EXPECT_EQ(vela_load32be_ext(p, c.n), c.be);
	}
}

TEST(ByteOrderLoad, Load16ExtTable)
{
	Unaligned buf;

	for (const auto &c : load16_cases) {
		SCOPED_TRACE(testing::Message()
		             << "n=" << int(c.n) << " be=0x" << std::hex << c.be);
		EXPECT_EQ(vela_load16be_ext(buf.at(c.bytes, c.n), c.n), c.be);
	}
}

TEST(ByteOrderLoad, ShortFormsReadTheFullWidth)
{
	Unaligned buf;
	const uint8_t b32[] = {0x0a, 0x0b, 0x0c, 0x0d};
	const uint8_t b16[] = {0xab, 0xcd};

	EXPECT_EQ(vela_load32le(buf.at(b32, sizeof(b32))), 0x0d0c0b0au);
	EXPECT_EQ(vela_load32be(buf.at(b32, sizeof(b32))), 0x0a0b0c0du);
	EXPECT_EQ(vela_load16be(buf.at(b16, sizeof(b16))), 0xabcd);
}

/* Death tests re-run the binary for each case, which also works under ASan. */
class LoadDeathTest : public ThreadsafeDeathTest
{
      protected:
	uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(LoadDeathTest, Load32LongerThanResult)
{
	EXPECT_DEATH((void)vela_load32le_ext(bytes, 5),
	             "Assert failed n <= sizeof\\(r\\) core/bit32gen:[0-9]+");
	EXPECT_DEATH((void)vela_load32be_ext(bytes, 5),
	             "Assert failed n <= sizeof\\(r\\) core/bit32gen:[0-9]+");
	EXPECT_DEATH((void)vela_load32be_ext(bytes, 255),
	             "Assert failed n <= sizeof\\(r\\) core/bit32gen:[0-9]+");
}

TEST_F(LoadDeathTest, Load16LongerThanResult)
{
	EXPECT_DEATH((void)vela_load16be_ext(bytes, 3),
	             "Assert failed n <= sizeof\\(r\\) core/bit16gen:[0-9]+");
}

/*
 * Standard output goes to the captured standard error, fully buffered: the
 * line only shows up, ahead of the message, if the panic flushes it (abort()
 * flushes nothing).
 */
void print_then_fail()
{
	fflush(stdout);
	dup2(STDERR_FILENO, STDOUT_FILENO);
	setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
	printf("line before the check\n");
	VELA_ASSERT(1 == 2);
}
const int failing_check_line = __LINE__ - 2;

class VelaAssertDeathTest : public ThreadsafeDeathTest
{
};

TEST_F(VelaAssertDeathTest, ReportsTextBaseNameAndLineAfterFlushingStdout)
{
	const std::string expected =
	        "line before the check\nAssert failed 1 == 2 loads_test\\.cpp:" +
	        std::to_string(failing_check_line) + "\n";

	EXPECT_DEATH(print_then_fail(), expected);
}

} // namespace
