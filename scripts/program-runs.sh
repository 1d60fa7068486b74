# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
#
# The runs of the check programs, sourced by the scripts that run them all
# (scripts/run-checks.sh for `make run`, the memcheck step of
# scripts/hardening.sh), so both run the same set: one entry per run,
# "program|argument|name of the run" (an empty argument: none).
program_runs=(
	"marram||ipv4"
	"marram|-v6|ipv6"
	"brindle||ipv4"
	"brindle|-v6|ipv6"
	"wicket||all"
)
