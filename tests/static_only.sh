#!/usr/bin/env bash
# Usage: static_only.sh PROGRAM...
# Every program must be linked fully statically: no program interpreter and
# no needed shared library, so it starts on a board whatever its C library.
set -u
fail=0
for f in "$@"; do
  machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  interp=$(readelf -lW "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  needed=$(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  if [ -z "$machine" ]; then
    echo "FAIL: $f is no ELF file"
    fail=1
  elif [ -n "$interp" ] || [ -n "$needed" ] || readelf -lW "$f" | grep -q ' INTERP '; then
    echo "FAIL: $f ($machine) interpreter: ${interp:-none}, needs: ${needed:-nothing}"
    fail=1
  else
    echo "ok: $f ($machine) static: no interpreter, needs nothing"
  fi
done
[ $# -gt 0 ] || { echo "no programs given"; fail=1; }
exit $fail
