// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
/*
 * The gateway's log categories, the filtering of log messages by category
 * and level, the program selection and the shared start-up.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <talloc.h>

#include <gwcore/debug.h>
#include <gwcore/startup.h>
#include "log_capture.h"

namespace
{

TEST(LogCategories, Table)
{
	const struct {
		int number;
		const char *name;
		const char *description;
		unsigned int level;
	} expected[] = {
	        {DIP, "DIP", "IP Pool and other groups", 5},
	        {DTUN, "DTUN", "Tunnel interface", 5},
	        {DGGSN, "DGGSN", "GGSN", 5},
	        {DSGSN, "DSGSN", "SGSN Emulator", 3},
	        {DICMP6, "DICMP6", "ICMPv6", 5},
	};

	ASSERT_EQ(log_info.num_cat, 5u);
	EXPECT_EQ(log_info.filter_fn, nullptr);
	for (int i = 0; i < 5; i++) {
		const auto &e = expected[i];
		SCOPED_TRACE(e.name);
		EXPECT_EQ(e.number, i);
		const log_info_cat &cat = log_info.cat[i];
		EXPECT_STREQ(cat.name, e.name);
		EXPECT_EQ(cat.color, nullptr);
		EXPECT_STREQ(cat.description, e.description);
		EXPECT_EQ(cat.loglevel, e.level);
		EXPECT_EQ(cat.enabled, 1);
	}
}

TEST(Logging, WrittenAtOrAboveTheCategoryLevelOnly)
{
	LogCapture cap;

	logp2(DIP, 4, __FILE__, __LINE__, 0, "DIP below %d\n", 4);
	logp2(DIP, 5, __FILE__, __LINE__, 0, "DIP at %d\n", 5);
	logp2(DIP, 7, __FILE__, __LINE__, 0, "DIP above %d\n", 7);
	logp2(DIP, 1, __FILE__, __LINE__, 0, "DIP detail %d\n", 1);
	logp2(DSGSN, 2, __FILE__, __LINE__, 0, "DSGSN below %d\n", 2);
	logp2(DSGSN, 3, __FILE__, __LINE__, 0, "DSGSN at %d\n", 3);
	logp2(DICMP6, 4, __FILE__, __LINE__, 0, "DICMP6 below %d\n", 4);
	EXPECT_EQ(cap.text(), "DIP at 5\nDIP above 7\nDSGSN at 3\n");
}

TEST(Logging, LoweredLevelShowsDetailNotes)
{
	LogCapture cap;

	cap.set_level(DIP, 1);
	logp2(DIP, 1, __FILE__, __LINE__, 0, "detail\n");
	logp2(DTUN, 1, __FILE__, __LINE__, 0, "other category\n");
	EXPECT_EQ(cap.text(), "detail\n");
}

TEST(Logging, DisabledOrUnknownCategoryIsNotWritten)
{
	LogCapture cap;

	log_set_category_filter(vela_stderr_target, DTUN, 0, 1);
	logp2(DTUN, 7, __FILE__, __LINE__, 0, "disabled\n");
	logp2(DGGSN, 7, __FILE__, __LINE__, 0, "enabled\n");
	logp2(DICMP6 + 1, 7, __FILE__, __LINE__, 0, "past the table\n");
	logp2(-1, 7, __FILE__, __LINE__, 0, "negative\n");
	EXPECT_EQ(cap.text(), "enabled\n");
}

TEST(ProgramSelection, OnlyExactlyMinusV6FirstSelectsIpv6)
{
	const struct {
		std::vector<const char *> args;
		int v6;
	} cases[] = {
	        {{"prog"}, 0},        {{"prog", "-v6"}, 1},  {{"prog", "-v6", "more", "words"}, 1},
	        {{"prog", "-V6"}, 0}, {{"prog", "-v6x"}, 0}, {{"prog", "v6"}, 0},
	        {{"prog", "-v"}, 0},  {{"prog", ""}, 0},     {{"prog", "x", "-v6"}, 0},
	};

	for (const auto &c : cases) {
		std::vector<char *> argv;
		std::string shown;

		for (const char *a : c.args) {
			argv.push_back(const_cast<char *>(a));
			shown += std::string(" '") + a + "'";
		}
		SCOPED_TRACE(shown);
		argv.push_back(nullptr);
		EXPECT_EQ(gw_wants_v6((int)c.args.size(), argv.data()), c.v6);
	}
}

TEST(Startup, RootContextAndPlainTarget)
{
	void *root = gw_startup(0);

	ASSERT_NE(root, nullptr);
	EXPECT_STREQ(talloc_get_name(root), "Root context");
	ASSERT_NE(vela_stderr_target, nullptr);
	EXPECT_EQ(vela_stderr_target->use_color, 0);
	EXPECT_EQ(vela_stderr_target->print_filename, 0);
	/* only the pool program asks for plain categories */
	EXPECT_NE(vela_stderr_target->print_category, 0);

	void *second = gw_startup(1);
	ASSERT_NE(vela_stderr_target, nullptr);
	EXPECT_EQ(vela_stderr_target->print_category, 0);
	EXPECT_EQ(vela_stderr_target->print_category_hex, 0);
	/* the first set-up's target is out of use now; nothing else refers to it */
	talloc_free(root);
	(void)second;
}

/*
 * While armed, the n-th allocation of the logging set-up (its talloc_zero
 * and talloc_zero_array calls, wrapped at link time) fails; the calls are
 * counted.
 */
struct SetUpFailure {
	bool armed = false;
	int calls = 0;
	int fail_at = -1;
	bool fail_now()
	{
		return armed && calls++ == fail_at;
	}
};
SetUpFailure setup_failure;

} // namespace

extern "C" {
void *__real__talloc_zero(const void *ctx, size_t size, const char *name);
void *__real__talloc_zero_array(const void *ctx, size_t el_size, unsigned count, const char *name);

void *__wrap__talloc_zero(const void *ctx, size_t size, const char *name)
{
	return setup_failure.fail_now() ? nullptr : __real__talloc_zero(ctx, size, name);
}

void *__wrap__talloc_zero_array(const void *ctx, size_t el_size, unsigned count, const char *name)
{
	return setup_failure.fail_now() ? nullptr
	                                : __real__talloc_zero_array(ctx, el_size, count, name);
}

/* Newer talloc headers (and Debian's security updates of older ones) send
 * talloc_zero_array() to a size_t variant, and define _talloc_zero_array as a
 * macro for it. */
#ifdef _talloc_zero_array
void *__real__talloc_zero_array_size_t(const void *ctx, size_t el_size, size_t count,
                                       const char *name);
void *__wrap__talloc_zero_array_size_t(const void *ctx, size_t el_size, size_t count,
                                       const char *name)
{
	return setup_failure.fail_now()
	               ? nullptr
	               : __real__talloc_zero_array_size_t(ctx, el_size, count, name);
}
#endif
}

namespace
{

/* The logging in place before a test that sets logging up itself, put back after it. */
class OwnLogging : public testing::Test
{
      protected:
	void SetUp() override
	{
		saved = vela_stderr_target;
	}
	void TearDown() override
	{
		vela_stderr_target = saved;
	}
	struct log_target *saved = nullptr;
};

/* What one line at DIP level 7 writes to the standard-error target, redirected. */
std::string logged_line(const char *text)
{
	FILE *f = tmpfile();
	std::string out;
	char buf[256];
	size_t n;

	if (!f)
		return "no tmpfile";
	if (vela_stderr_target)
		log_target_set_stream(vela_stderr_target, f);
	logp2(DIP, 7, nullptr, 0, 0, "%s", text);
	if (vela_stderr_target)
		log_target_set_stream(vela_stderr_target, stderr);
	rewind(f);
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

/*
 * The shutdown: nothing is logged afterwards, the context may then be freed,
 * and a new set-up logs again. Under the sanitizers a line written through a
 * freed target would show.
 */
TEST_F(OwnLogging, ShutdownLetsTheContextBeFreed)
{
	for (bool null_ctx : {false, true}) {
		SCOPED_TRACE(null_ctx ? "NULL context" : "own context");
		void *ctx = null_ctx ? nullptr : talloc_named_const(nullptr, 1, "logging");
		ASSERT_EQ(vela_init_logging2(ctx, &log_info), 0);
		ASSERT_NE(vela_stderr_target, nullptr);
		log_set_print_category(vela_stderr_target, 0);
		log_set_print_category_hex(vela_stderr_target, 0);
		EXPECT_NE(logged_line("before\n").find("before"), std::string::npos);
		gwcore_log_shutdown();
		EXPECT_EQ(vela_stderr_target, nullptr);
		if (ctx) {
			EXPECT_EQ(talloc_total_blocks(ctx), 1u)
			        << "the target is freed by the shutdown";
			talloc_free(ctx);
		}
		EXPECT_EQ(vela_log_enabled(DIP, 7), 0);
		EXPECT_EQ(logged_line("after the shutdown\n"), "");
		gwcore_log_shutdown(); /* nothing to end */
	}
}

/* The set-up with each of its allocations failing in turn: -ENOMEM, logging as it was. */
TEST_F(OwnLogging, SetUpRefusedWhenMemoryRunsOut)
{
	void *ctx = talloc_named_const(nullptr, 0, "logging");
	ASSERT_NE(ctx, nullptr);
	setup_failure = SetUpFailure{};
	setup_failure.armed = true;
	ASSERT_EQ(vela_init_logging2(ctx, &log_info), 0);
	setup_failure.armed = false;
	const int calls = setup_failure.calls;
	gwcore_log_shutdown();
	ASSERT_EQ(calls, 3) << "the target and its two arrays";

	struct log_target *before = vela_stderr_target;
	for (int n = 0; n < calls; n++) {
		SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
		setup_failure = SetUpFailure{};
		setup_failure.fail_at = n;
		setup_failure.armed = true;
		EXPECT_EQ(vela_init_logging2(ctx, &log_info), -ENOMEM);
		setup_failure.armed = false;
		EXPECT_EQ(vela_stderr_target, before);
		EXPECT_EQ(talloc_total_blocks(ctx), 1u) << "nothing left under the context";
	}
	talloc_free(ctx);
}

} // namespace
