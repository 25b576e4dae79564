#!/bin/bash
# The suite's first and last tests (a CTest fixture) over the records the
# test kit keeps of every process the tests start (NETKIT_SPAWNED: a file
# per test program, a line per process, "<pid> <start time>"):
#   leftovers.sh start DIR   makes DIR anew, empty;
#   leftovers.sh check DIR   fails for each recorded process still running
#                            (the same pid with the same start time: the
#                            very process), named and killed by its pid.
# A process that has ended but is not reaped yet (a zombie), or that is
# ending (killed with the test program that started it, its memory already
# given back), is not left behind: the check waits for those to go, up to
# 2 s times the run's slowdown (DIR/slowdown, tests/lib/slowdown.h), and
# reports only what still runs then. What a test program still running
# started (one of another run of the suite in the same build) is not
# looked at either, nor any process not recorded.
set -u
mode=$1 dir=$2
if [ "$mode" = start ]; then
  rm -rf "$dir" && mkdir -p "$dir"
  exit
fi

# running <pid> <start time>: true while that very process runs (not a
# zombie, not dead); sets state and name from its stat.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  name=${stat#*(} name=${name%)*}
  local fields=(${stat##*) })   # from the third field, the state, on
  state=${fields[0]}
  [ "${fields[19]:-}" = "$2" ] && [ "$state" != Z ] && [ "$state" != X ] && [ "$state" != x ]
}

# A test program still running (another run of the suite in this build,
# say ctest -R beside ctest -E): what it started is its own.
testing() {
  local comm
  read -r comm 2>/dev/null <"/proc/$1/comm" || return 1
  [[ $comm =~ ^(e2e_tests|unit_tests|slowdown)$ ]]
}

# Every recorded process still running, as "<pid> <start> <file>".
candidates=()
for f in "$dir"/*; do
  # (spawned/slowdown is the run's measured slowdown, not a record.)
  [[ ${f##*/} =~ ^[0-9]+$ ]] && [ -f "$f" ] || continue
  testing "${f##*/}" && continue
  while read -r pid start; do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    running "$pid" "$start" && candidates+=("$pid $start ${f##*/}")
  done <"$f"
done

# Those that are ending go within the grace; wait for them, at most so long.
figure=$(sed -n 1p "$dir/slowdown" 2>/dev/null)
[[ $figure =~ ^[0-9]+(\.[0-9])?$ ]] || figure=1
grace=$(awk -v f="$figure" 'BEGIN { printf "%d\n", 2000 * f }')
waited=0
while [ ${#candidates[@]} -gt 0 ] && [ $waited -lt "$grace" ]; do
  still=()
  for c in "${candidates[@]}"; do
    read -r pid start f <<<"$c"
    running "$pid" "$start" && still+=("$c")
  done
  candidates=("${still[@]}")
  [ ${#candidates[@]} -gt 0 ] || break
  sleep 0.05
  waited=$((waited + 50))
done

left=0
for c in "${candidates[@]}"; do
  read -r pid start f <<<"$c"
  running "$pid" "$start" || continue
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  echo "left behind by the test program of pid $f: pid $pid ($name, state $state, still running after" \
       "${grace} ms): ${cmd:-(no command line)}"
  kill -9 "$pid" 2>/dev/null
  left=$((left + 1))
done
[ $left -eq 0 ] || { echo "$left processes outlived the tests that started them"; exit 1; }
echo "no process of the suite outlived it"
