#!/usr/bin/env bash
# Usage: build_type.sh CMAKE SOURCE_DIR
# Configures the source tree in scratch directories, once without a build
# type and once with one, and checks the type each build ends up with.
set -u
cmake=$1 src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
check() { # expected type, then the extra arguments
  local want=$1 dir="$scratch/b$RANDOM"
  shift
  if ! "$cmake" -S "$src" -B "$dir" -DNETKIT_TESTS=OFF "$@" >"$dir.log" 2>&1; then
    echo "configure failed ($*):"; cat "$dir.log"; fail=1; return
  fi
  local got
  got=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
  if [ "$got" = "$want" ]; then
    echo "ok: ${*:-no build type} -> $got"
  else
    echo "FAIL: ${*:-no build type} -> '$got', want $want"; fail=1
  fi
}
check Release
check Debug -DCMAKE_BUILD_TYPE=Debug
exit $fail
