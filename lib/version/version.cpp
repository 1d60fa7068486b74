// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors

#include <gwcore/version.h>

extern "C" const char *gwcore_version(void)
{
	return GWCORE_VERSION_STRING;
}
