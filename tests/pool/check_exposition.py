#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The pool statistics' text read back by an independent parser of the
# Prometheus text format (Debian's python3-prometheus-client): every metric
# family with its type and help, every sample with its labels and value,
# and nothing else.
#   check_exposition.py PATH-OF-stats_exposition
import subprocess
import sys

from prometheus_client.parser import text_string_to_metric_families

# (family as the parser names it, type, samples: (sample name, extra labels, value))
EXPECTED = {
    "gwcore_pool_members": ("gauge", [
        ("gwcore_pool_members", {"part": "dynamic"}, 8),
        ("gwcore_pool_members", {"part": "static"}, 4)]),
    "gwcore_pool_members_in_use": ("gauge", [
        ("gwcore_pool_members_in_use", {"part": "dynamic"}, 3),
        ("gwcore_pool_members_in_use", {"part": "static"}, 1)]),
    "gwcore_pool_members_in_use_peak": ("gauge", [
        ("gwcore_pool_members_in_use_peak", {"part": "dynamic"}, 5),
        ("gwcore_pool_members_in_use_peak", {"part": "static"}, 1)]),
    "gwcore_pool_allocations": ("counter", [
        ("gwcore_pool_allocations_total", {}, 6)]),
    "gwcore_pool_releases": ("counter", [
        ("gwcore_pool_releases_total", {}, 2)]),
    "gwcore_pool_release_failures": ("counter", [
        ("gwcore_pool_release_failures_total", {}, 1)]),
    "gwcore_pool_refusals": ("counter", [
        ("gwcore_pool_refusals_total", {"cause": "refused"}, 2),
        ("gwcore_pool_refusals_total", {"cause": "service_not_supported"}, 0),
        ("gwcore_pool_refusals_total", {"cause": "system_failure"}, 1),
        ("gwcore_pool_refusals_total", {"cause": "all_dynamic_addresses_occupied"}, 0),
        ("gwcore_pool_refusals_total", {"cause": "unknown_pdp_address_or_type"}, 1)]),
}

# Labels that need every escape of the format, and one beyond ASCII.
# A backslash before an n reads as a newline unless it is escaped itself.
LABELS = ["gw1", 'quote " backslash \\ newline \n end', "a backslash and an n: \\n",
          "r\u00e9seau-\u6c60", ""]


def check(program, label):
    text = subprocess.run([program, label], check=True, capture_output=True,
                          encoding="utf-8").stdout
    problems = []
    seen = {}
    for family in text_string_to_metric_families(text):
        if family.name in seen:
            problems.append(f"family {family.name} twice")
        seen[family.name] = family
    if set(seen) != set(EXPECTED):
        problems.append(f"families {sorted(seen)}, expected {sorted(EXPECTED)}")
    for name, (kind, samples) in EXPECTED.items():
        family = seen.get(name)
        if family is None:
            continue
        if family.type != kind:
            problems.append(f"{name}: type {family.type}, expected {kind}")
        if not family.documentation:
            problems.append(f"{name}: no help text")
        got = [(s.name, s.labels, s.value) for s in family.samples]
        want = [(n, dict(extra, pool=label), float(v)) for n, extra, v in samples]
        if got != want:
            problems.append(f"{name}: samples {got}, expected {want}")
    for line in text.splitlines():
        if line.startswith("gwcore_pool_") is False and not line.startswith("# "):
            problems.append(f"stray line {line!r}")
    if not text.endswith("\n"):
        problems.append("the text does not end in a newline")
    return problems


def main():
    failed = False
    for label in LABELS:
        for p in check(sys.argv[1], label):
            print(f"label {label!r}: {p}")
            failed = True
    if failed:
        sys.exit(1)
    print(f"{len(LABELS)} labels: every family, type, help text and sample as expected")


main()
