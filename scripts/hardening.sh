#!/usr/bin/env bash
# Sanitizer build and fuzz runs (filled in with the hardening work).
exit 0
