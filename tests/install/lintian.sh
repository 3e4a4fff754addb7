#!/usr/bin/env bash
# The Debian package passes lintian with no error and no warning.
# A build without the system-call filter makes no package: the test is
# skipped (status 77).
#   lintian.sh BUILD_DIR filter|no-filter
set -euo pipefail
build=${1:?usage: lintian.sh BUILD_DIR filter|no-filter}
if [ "${2:?usage: lintian.sh BUILD_DIR filter|no-filter}" = no-filter ]; then
  echo "skipped: this build has no system-call filter, and cpack makes no package of it" >&2
  exit 77
fi
command -v lintian >/dev/null || { echo "needs lintian (apt-get install lintian)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
package=$(ls "$work"/zorvel_*.deb)
status=0
# lintian's own temporary files go in the work folder, which is removed.
TMPDIR=$work lintian -EvIL +pedantic --fail-on error,warning "$package" > "$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.log"; then
  echo "lintian reports errors or warnings (status $status)" >&2
  exit 1
fi
echo "lintian clean"
