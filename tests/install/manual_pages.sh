#!/usr/bin/env bash
# The manual pages render without a single warning.
#   manual_pages.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: manual_pages.sh SOURCE_DIR}
# Pages that include another (.so) name it from the top of the page tree.
for page in "$source_dir"/man/man1/*.1; do
  warnings=$(cd "$source_dir/man" && groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    exit 1
  fi
done
warnings=$(man --warnings -l "$source_dir/man/man1/zorvel.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man: $warnings" >&2; exit 1; }
echo "manual pages clean"
