#!/usr/bin/env bash
# A fresh configure without GoogleTest still builds the programs, warns
# naming the package, and leaves a test suite of one failing test; asking
# for the tests explicitly is a configuration error.
#   without_googletest.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: without_googletest.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

cmake -S "$source_dir" -B "$work/build" "$no_gtest" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
grep -q 'libgtest-dev' "$work/configure.log" || { echo "no warning naming libgtest-dev" >&2; exit 1; }
cmake --build "$work/build" -j "$(nproc)" > /dev/null
"$work/build/zorvel" -n > /dev/null 2>&1 || { echo "the program does not run" >&2; exit 1; }
status=0
ctest --test-dir "$work/build" > "$work/ctest.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || { cat "$work/ctest.log" >&2; echo "ctest passed without tests" >&2; exit 1; }
grep -q '0% tests passed, 1 tests failed out of 1' "$work/ctest.log" ||
  { cat "$work/ctest.log" >&2; exit 1; }

status=0
cmake -S "$source_dir" -B "$work/asked" "$no_gtest" -DBUILD_TESTING=ON > "$work/asked.log" 2>&1 ||
  status=$?
[ "$status" -ne 0 ] && grep -q 'libgtest-dev' "$work/asked.log" ||
  { cat "$work/asked.log" >&2; echo "-DBUILD_TESTING=ON without GoogleTest configured" >&2; exit 1; }
echo "configures without GoogleTest as it should"
