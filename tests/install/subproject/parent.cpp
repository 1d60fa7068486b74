// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The parent's C++ program over the header-only layer.
#include <cstdio>

#include <gwcore/in46_addr.hpp>
#include <gwcore/version.h>

int main()
{
	std::printf("gwcore %s as a subproject, C++ layer\n", gwcore_version());
	return 0;
}
