#!/usr/bin/env bash
# Usage: libc_only.sh PROGRAM...
# Every program must list libc.so.6 as its only needed shared library.
set -u
fail=0
files=("$@")
for f in "${files[@]}"; do
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  if [ "$needed" = "libc.so.6 " ]; then
    echo "ok: $f ($machine) needs: $needed"
  else
    echo "FAIL: $f ($machine) needs: ${needed:-nothing}"
    fail=1
  fi
done
[ ${#files[@]} -gt 0 ] || { echo "no programs given"; fail=1; }
exit $fail
