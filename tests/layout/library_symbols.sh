#!/usr/bin/env bash
# Every library of the project asks only for what it declares: each
# symbol it leaves undefined is defined in the library itself, in a
# library it links (directly or through those), in the system's or
# another project's libraries, or, for the calls a layer supplies
# (platform/layer.h, platform/doscalls.h), in a layer.
#   tests/layout/library_symbols.sh MANIFEST SOURCE_DIR COMPILER
# MANIFEST has a line a library: NAME|KIND|FILE;FILE...|DEPENDENCY;...
# where KIND is STATIC_LIBRARY, OBJECT_LIBRARY (a layer's when NAME ends
# in _layer) or INTERFACE_LIBRARY.
set -euo pipefail
manifest=${1:?usage: library_symbols.sh MANIFEST SOURCE_DIR COMPILER}
source_dir=${2:?}
compiler=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A kind files dependencies
while IFS='|' read -r name library_kind library_files library_dependencies; do
  [ -n "$name" ] || continue
  kind[$name]=$library_kind
  files[$name]=$library_files
  dependencies[$name]=$library_dependencies
done < "$manifest"

# External symbols of FILE...: what they define (`defined`) or leave
# undefined (`undefined`), one a line. Weak references may stay undefined.
symbols() {  # defined|undefined FILE...
  local which=$1
  shift
  [ $# -gt 0 ] || return 0
  nm -P -g "$@" 2> /dev/null | awk -v which="$which" '
    NF >= 2 && $2 ~ /^[A-Za-z]$/ {
      if (which == "undefined" && $2 == "U") print $1
      if (which == "defined" && $2 != "U" && $2 != "w" && $2 != "v") print $1
    }' | sed 's/@.*//' | sort -u
}

system_library() {
  local path
  path=$("$compiler" -print-file-name="$1")
  [ -e "$path" ] && echo "$path"
}

# The C and C++ runtimes the programs link, and the dynamic loader.
: > "$work/system"
for library in libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1 ld-linux-x86-64.so.2; do
  path=$(system_library "$library") || continue
  nm -D -P --defined-only "$path" | awk '{print $1}' | sed 's/@.*//' >> "$work/system"
done
symbols defined "$("$compiler" -print-libgcc-file-name)" >> "$work/system"
# Given by the linker and by the C runtime's start files.
printf '%s\n' _GLOBAL_OFFSET_TABLE_ __dso_handle >> "$work/system"
sort -u -o "$work/system" "$work/system"

# What a layer may be asked for: the calls the contract headers declare,
# as every layer defines them.
: > "$work/layer_defined"
for name in "${!kind[@]}"; do
  if [ "${kind[$name]}" = OBJECT_LIBRARY ] && [[ $name == *_layer ]]; then
    IFS=';' read -r -a objects <<< "${files[$name]}"
    symbols defined "${objects[@]}" >> "$work/layer_defined"
  fi
done
contract_names=$(sed -n 's/^[^/#].*[ *]\([A-Za-z_][A-Za-z_0-9]*\)(.*/\1/p' \
  "$source_dir/platform/layer.h" "$source_dir/platform/doscalls.h" | sort -u)
sort -u "$work/layer_defined" | c++filt | paste -d' ' - <(sort -u "$work/layer_defined") |
  while read -r demangled; do
    function_name=$(sed 's/(.*//; s/.* //' <<< "${demangled% *}")
    if grep -qx "$function_name" <<< "$contract_names"; then
      echo "${demangled##* }"
    fi
  done | sort -u > "$work/contract"

# The files of NAME and of everything it links, and the system libraries
# among those.
closure() {  # NAME
  local -A seen=()
  local queue=("$1") name dependency
  while [ ${#queue[@]} -gt 0 ]; do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    [ -z "${seen[$name]:-}" ] || continue
    seen[$name]=1
    if [ -n "${kind[$name]:-}" ]; then
      tr ';' '\n' <<< "${files[$name]}" | sed '/^$/d; s/^/file /'
      IFS=';' read -r -a deps <<< "${dependencies[$name]}"
      for dependency in "${deps[@]}"; do
        [ -n "$dependency" ] && queue+=("$dependency")
      done
    elif [[ $name == /* ]]; then
      echo "system $name"
    fi
  done
}

failures=0
checked=0
for name in $(printf '%s\n' "${!kind[@]}" | sort); do
  [ "${kind[$name]}" != INTERFACE_LIBRARY ] || continue
  IFS=';' read -r -a own <<< "${files[$name]}"
  closure "$name" > "$work/closure"
  mapfile -t reachable < <(sed -n 's/^file //p' "$work/closure")
  symbols defined "${reachable[@]}" > "$work/available"
  while read -r _ path; do
    case $path in
      *.a) symbols defined "$path" >> "$work/available" ;;
      *) nm -D -P --defined-only "$path" | awk '{print $1}' | sed 's/@.*//' >> "$work/available" ;;
    esac
  done < <(grep '^system ' "$work/closure" || true)
  sort -u "$work/system" "$work/contract" "$work/available" > "$work/allowed"
  symbols undefined "${own[@]}" | comm -23 - "$work/allowed" > "$work/missing"
  if [ -s "$work/missing" ]; then
    echo "$name needs what it does not link:" >&2
    c++filt < "$work/missing" | sed 's/^/  /' >&2
    failures=$((failures + 1))
  fi
  checked=$((checked + 1))
done
[ "$failures" -eq 0 ] || exit 1
echo "$checked libraries, each linking all it needs"
