// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The gwcore contributors
//
// The postgresql:// store behind the one lease-store interface.
#include "../store_impl.h"

int gwcore::lease_detail::open_pg_store(const std::string &, const gwcore_lease_options &,
                                        gwcore_lease_store **, std::string &err)
{
	err = "postgresql:// stores are not served yet";
	return GWCORE_LEASE_ENOTSUP;
}
