#!/usr/bin/env bash
# The native version is the project's, wherever it shows: each program's
# --version, the installed manual pages' footers and the changelog's
# latest entry (the package's is checked where it is made). OS/2's
# banner keeps its own.
#   versions.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION
set -euo pipefail
build=${1:?usage: versions.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION}
source_dir=${2:?usage: versions.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION}
version=${3:?usage: versions.sh BUILD_DIR SOURCE_DIR PROJECT_VERSION}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
failures=0
differs() {  # WHAT SHOWN
  echo "$1 shows [$2], not version $version" >&2
  failures=$((failures + 1))
}

for program in zorvel zorvel-replay zorvel-snapshot; do
  shown=$("$work/prefix/bin/$program" --version | head -n 1)
  [ "$shown" = "$program $version" ] || differs "$program --version" "$shown"
  footer=$(zcat "$work/prefix/share/man/man1/$program.1.gz" | grep '^\.TH ')
  [[ $footer == ".TH ZORVEL 1 \""*"\" \"zorvel $version\" \"User Commands\"" ]] ||
    differs "$program.1's footer" "$footer"
  rendered=$(MANWIDTH=80 man -l "$work/prefix/share/man/man1/$program.1.gz" 2> /dev/null | tail -n 1)
  [[ $rendered =~ ^zorvel\ ${version//./\\.}\  ]] || differs "$program.1 as man shows it" "$rendered"
done
latest=$(head -n 1 "$source_dir/packaging/changelog")
[[ $latest == "zorvel ($version) "* ]] || differs "the changelog" "$latest"
[ "$failures" -eq 0 ] || exit 1
echo "every program, page and the changelog show $version"
