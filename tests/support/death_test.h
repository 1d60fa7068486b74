/* SPDX-License-Identifier: Apache-2.0 */
/* Copyright 2026 The gwcore contributors */
/*
 * Base of every death-test fixture. The "threadsafe" style re-runs the test
 * binary for each death test instead of forking mid-test, which also works
 * under the sanitizers. Name a fixture "<Something>DeathTest" so that
 * GoogleTest runs death tests first.
 */
#ifndef GW_TEST_DEATH_TEST_H
#define GW_TEST_DEATH_TEST_H

#include <gtest/gtest.h>

class ThreadsafeDeathTest : public testing::Test
{
      protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
	}
};

#endif
