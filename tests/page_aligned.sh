#!/usr/bin/env bash
# Usage: page_aligned.sh PAGE_BYTES PROGRAM...
# Every loadable segment of each program is aligned for pages of
# PAGE_BYTES: its alignment at least that, its file offset and address the
# same modulo it. A kernel with pages that large maps only such a program
# (arm64 kernels come with 4, 16 or 64 KiB pages).
set -u
page=$1
shift
fail=0
for f in "$@"; do
  # LOAD offset vaddr paddr filesz memsz flags... align
  loads=$(readelf -lW "$f" 2>/dev/null | awk '$1 == "LOAD" { print $2, $3, $NF }')
  if [ -z "$loads" ]; then
    echo "FAIL: $f has no loadable segment"
    fail=1
    continue
  fi
  bad=0
  while read -r off addr align; do
    if (( align < page || (addr - off) % page != 0 )); then
      echo "FAIL: $f: segment at offset $off, address $addr, aligned to $align: not for $page-byte pages"
      bad=1
    fi
  done <<<"$loads"
  [ $bad -eq 0 ] && echo "ok: $f: every segment aligned for $page-byte pages" || fail=1
done
[ $# -gt 0 ] || { echo "no programs given"; fail=1; }
exit $fail
