#!/usr/bin/env bash
# A configure that finds no libseccomp (its cache variables point where it
# is not) builds the programs without the system-call filter and warns
# naming libseccomp-dev; the filter's probe cases skip, saying why, and
# cpack refuses to package the build. With -DZORVEL_SANDBOX=ON the same
# configure is an error.
#   without_libseccomp.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: without_libseccomp.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no_seccomp=(-DLIBSECCOMP_INCLUDE_DIR="$work/none" -DLIBSECCOMP_LIBRARY="$work/none/libseccomp.so")

status=0
cmake -S "$source_dir" -B "$work/asked" "${no_seccomp[@]}" -DZORVEL_SANDBOX=ON > "$work/asked.log" 2>&1 ||
  status=$?
[ "$status" -ne 0 ] && grep -q 'libseccomp-dev' "$work/asked.log" ||
  { cat "$work/asked.log" >&2; echo "-DZORVEL_SANDBOX=ON without libseccomp configured" >&2; exit 1; }

build=$work/build
cmake -S "$source_dir" -B "$build" "${no_seccomp[@]}" > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
grep -q 'libseccomp-dev' "$work/configure.log" || { echo "no warning naming libseccomp-dev" >&2; exit 1; }
cmake --build "$build" -j 4 --target zorvel zorvel-replay zorvel-snapshot zorvel_live_tests zorvel_packaged_docs \
  > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
for program in zorvel zorvel-replay zorvel-snapshot; do
  ! readelf -d "$build/$program" | grep -q 'libseccomp' || { echo "$program links libseccomp" >&2; exit 1; }
done
"$build/zorvel" -t > "$work/live.out" 2> /dev/null || { echo "zorvel -t failed" >&2; exit 1; }
grep -q '^PID 1$' "$work/live.out" || { echo "zorvel -t printed no tree" >&2; exit 1; }

# Every case of the filter's probe skips, and says why.
"$build/zorvel_live_tests" --gtest_filter='sandbox.*' > "$work/sandbox.log" 2>&1 ||
  { cat "$work/sandbox.log" >&2; exit 1; }
grep -q 'PASSED.* 0 tests' "$work/sandbox.log" && grep -q 'no system-call filter' "$work/sandbox.log" &&
  grep -q 'SKIPPED.* [1-9]' "$work/sandbox.log" || { cat "$work/sandbox.log" >&2; exit 1; }

bash "$source_dir/tests/install/install_and_package.sh" "$build" no-filter
echo "builds without libseccomp as it should"
