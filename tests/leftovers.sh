#!/bin/bash
# The suite's first and last tests (a CTest fixture) over the records the
# test kit keeps of every process the tests start (NETKIT_SPAWNED: a file
# per test program, a line per process, "<pid> <start time>"):
#   leftovers.sh start DIR   makes DIR anew, empty;
#   leftovers.sh check DIR   fails for each recorded process still running
#                            (the same pid with the same start time: the
#                            very process), named and killed by its pid.
# No other process is looked at.
set -u
mode=$1 dir=$2
if [ "$mode" = start ]; then
  rm -rf "$dir" && mkdir -p "$dir"
  exit
fi
left=0
for f in "$dir"/*; do
  [ -f "$f" ] || continue
  while read -r pid start; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    fields=(${stat##*) })   # from the third field, the state, on
    [ "${fields[19]:-}" = "$start" ] || continue
    echo "left behind by the test program of pid ${f##*/}: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    kill -9 "$pid" 2>/dev/null
    left=$((left + 1))
  done <"$f"
done
[ $left -eq 0 ] || { echo "$left processes outlived the tests that started them"; exit 1; }
echo "no process of the suite outlived it"
