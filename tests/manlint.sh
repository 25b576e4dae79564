#!/usr/bin/env bash
# Lints the manual pages with mandoc, warnings counted as errors. Without
# mandoc the check is skipped (exit 77), except under CI=true.
set -u
if ! command -v mandoc >/dev/null; then
  echo "mandoc is missing: apt-get install mandoc"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
exec mandoc -Tlint -Wwarning "$@"
