#!/usr/bin/env bash
# The way the code's headers are included:
#   - no include cycle between files, a header and its source counting as
#     one (a.cpp including b.h while b.cpp includes a.h is a cycle);
#   - nothing in driver/, snapshot/, report/ or platform/ includes a
#     layer's header (layers/), nor the recorder's;
#   - nothing in platform/ includes snapshot/, report/ or driver/;
#   - each folder includes only those below it: platform/, then
#     snapshot/, report/, the layers and the recorder, then driver/;
#   - a layer includes no other layer's headers;
#   - a parser of outside texts (layers/linux/proc_text.*) includes no
#     I/O header and no header of the project but its own, so that its
#     rules can be checked on any bytes, with no files.
#   tests/layout/includes.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: includes.sh SOURCE_DIR}"
folders=(driver snapshot report platform layers recorder tests benchmarks)
# Where a quoted include is looked for, after the root: the including
# file's folder, then the test and benchmark include folders.
search=(tests/support tests/fuzz tests/reference benchmarks)

resolve() {  # FILE INCLUDED
  local candidate
  for candidate in "$2" "$(dirname "$1")/$2" "${search[@]/%//$2}"; do
    if [ -f "$candidate" ]; then
      realpath --relative-to=. "$candidate"
      return
    fi
  done
}

module() {  # a file's path without its extension
  echo "${1%.*}"
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
failures=0
while IFS= read -r file; do
  while IFS= read -r included; do
    target=$(resolve "$file" "$included")
    [ -n "$target" ] || continue  # a generated header
    [ "$(module "$file")" = "$(module "$target")" ] || echo "$(module "$file") $(module "$target")" >> "$edges"
    rule=""
    case "$file:$target" in
      driver/*:layers/* | snapshot/*:layers/* | report/*:layers/* | platform/*:layers/*)
        rule="the core and platform/ include no layer" ;;
      driver/*:recorder/* | snapshot/*:recorder/* | report/*:recorder/* | platform/*:recorder/* | layers/*:recorder/*)
        rule="nothing but the recorder includes the recorder" ;;
      platform/*:snapshot/* | platform/*:report/* | platform/*:driver/*)
        rule="platform/ includes nothing above it" ;;
      snapshot/*:report/* | snapshot/*:driver/* | report/*:driver/* | layers/*:driver/* | \
        layers/*:report/* | recorder/*:driver/* | recorder/*:report/*)
        rule="a folder includes only the folders below it" ;;
      layers/*:layers/*)
        [ "$(cut -d/ -f2 <<< "$file")" = "$(cut -d/ -f2 <<< "$target")" ] ||
          rule="a layer includes no other layer" ;;
    esac
    if [ -n "$rule" ]; then
      echo "$file includes $target: $rule" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

parsers=(layers/linux/proc_text.h layers/linux/proc_text.cpp)
io_headers='unistd\.h\|fcntl\.h\|dirent\.h\|sys/[^>]*\|stdio\.h\|cstdio\|fstream\|iostream'
for file in "${parsers[@]}"; do
  if [ ! -f "$file" ]; then
    echo "$file is missing: the parsers' list names a file that is not there" >&2
    failures=$((failures + 1))
    continue
  fi
  while IFS= read -r included; do
    echo "$file includes $included: a parser includes no I/O header" >&2
    failures=$((failures + 1))
  done < <(sed -n "s@^[[:space:]]*#[[:space:]]*include[[:space:]]*\(<\($io_headers\)>\).*@\1@p" "$file")
  while IFS= read -r included; do
    echo "$file includes $included: a parser includes no header of the project but its own" >&2
    failures=$((failures + 1))
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
             grep -vx "${file%.*}.h" || true)
done

if ! tsort "$edges" > /dev/null 2> "$edges.loop"; then
  echo "an include cycle:" >&2
  cat "$edges.loop" >&2
  failures=$((failures + 1))
fi
rm -f "$edges.loop"
[ "$failures" -eq 0 ] || exit 1
echo "$(sort -u "$edges" | wc -l) includes between files, no cycle, every folder rule kept"
