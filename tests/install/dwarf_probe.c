/*
 * SPDX-License-Identifier: Apache-2.0
 * Copyright 2026 The gwcore contributors
 *
 * Compiled with the build's flags at configure time: when its object carries
 * DWARF, so does the library, and the ABI check can read it.
 */
struct gw_dwarf_probe {
	int field;
};

int gw_dwarf_probe_value(const struct gw_dwarf_probe *probe);

int gw_dwarf_probe_value(const struct gw_dwarf_probe *probe)
{
	return probe->field;
}
