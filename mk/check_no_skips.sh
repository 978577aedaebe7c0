#!/usr/bin/env bash
# Fails when the test run recorded in JUNIT (ctest --output-junit) holds a
# test that did not run: skipped (a skip return code, GoogleTest's
# GTEST_SKIP) or disabled. A continuous-integration run calls it, so that no
# test there passes by not running.
#   usage: check_no_skips.sh JUNIT
set -euo pipefail

junit=$1
if [ ! -s "$junit" ]; then
  echo "check_no_skips: no test results in '$junit'" >&2
  exit 1
fi
not_run=$(xmllint --xpath '//testcase[@status="notrun" or @status="disabled"]/@name' "$junit" \
  2>/dev/null | sed -E 's/^ *name="([^"]*)"$/  \1/' || true)
if [ -n "$not_run" ]; then
  echo "tests that did not run (none may skip under CI=true):" >&2
  echo "$not_run" >&2
  exit 1
fi
