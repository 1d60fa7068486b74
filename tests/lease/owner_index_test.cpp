// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The store's index of leases by owner against a std::map doing the same:
// random inserts, finds and erases over few keys (so that erases shift the
// probe chains often), the records' addresses kept by every other change.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "owner_index.h"

namespace
{

using gwcore::lease_detail::owner_index;

TEST(OwnerIndex, AgreesWithAMapThroughInsertsAndErases)
{
	owner_index<int> ix;
	std::map<std::string, int> model;
	std::map<std::string, const void *> where;
	std::mt19937_64 rng(5);
	for (int step = 0; step < 200000; ++step) {
		std::string key = "imsi" + std::to_string(rng() % 3000);
		switch (rng() % 3) {
		case 0: {
			auto [it, made] = ix.emplace(key, step);
			ASSERT_EQ(made, model.count(key) == 0) << key;
			if (made) {
				model[key] = step;
				where[key] = &*it;
			}
			ASSERT_EQ(&*it, where[key]) << "a record stays where it was made";
			break;
		}
		case 1: {
			auto it = ix.find(key);
			ASSERT_EQ(it == ix.end(), model.count(key) == 0) << key;
			if (it != ix.end()) {
				ASSERT_EQ(it->second, model[key]);
			}
			break;
		}
		default:
			ASSERT_EQ(ix.erase(key), model.erase(key)) << key;
			where.erase(key);
		}
		ASSERT_EQ(ix.size(), model.size());
	}
	std::map<std::string, int> walked;
	for (auto &[k, v] : ix)
		walked.emplace(k, v);
	EXPECT_EQ(walked, model);
	for (auto &[k, v] : model)
		EXPECT_EQ(&*ix.find(k), where[k]);
}

} // namespace
