#!/usr/bin/env bash
# Usage: stripped_size.sh STRIP MAX_BYTES PROGRAM...
# Prints the size of each program once stripped with STRIP (the target's
# strip); fails when one is larger than MAX_BYTES (0: no limit).
set -u
strip=$1 max=$2
shift 2
fail=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for f in "$@"; do
  if ! "$strip" -o "$tmp" "$f"; then
    echo "FAIL: $strip could not strip $f"
    fail=1
    continue
  fi
  size=$(stat -c %s "$tmp")
  if [ "$max" -gt 0 ] && [ "$size" -gt "$max" ]; then
    echo "FAIL: $f is $size bytes stripped, more than $max"
    fail=1
  else
    echo "ok: $f is $size bytes stripped$([ "$max" -gt 0 ] && echo " (at most $max)")"
  fi
done
[ $# -gt 0 ] || { echo "no programs given"; fail=1; }
exit $fail
