#!/usr/bin/env bash
# Installs into a temporary prefix and builds the Debian package, then runs
# the program from each. A build without the system-call filter installs,
# but cpack refuses to package it, naming the library it needs.
#   install_and_package.sh BUILD_DIR filter|no-filter
set -euo pipefail
build=${1:?usage: install_and_package.sh BUILD_DIR filter|no-filter}
filter=${2:?usage: install_and_package.sh BUILD_DIR filter|no-filter}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_usage() {  # PROGRAM: -? gives the usage on standard output and status 0
  local status=0
  "$1" -? > "$work/out" 2> "$work/err" || status=$?
  [ "$status" -eq 0 ] || { echo "$1 -? ended with $status" >&2; exit 1; }
  [ ! -s "$work/err" ] || { echo "$1 -? wrote to standard error" >&2; exit 1; }
  grep -q '^Usage: zorvel \[-npstkaJ\] \[-u USER\[,USER...\]\] \[PID...\]$' "$work/out" || { echo "$1: no usage" >&2; exit 1; }
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null
for program in zorvel zorvel-replay zorvel-snapshot; do
  [ -x "$prefix/bin/$program" ] || { echo "not installed: bin/$program" >&2; exit 1; }
  [ -e "$prefix/share/man/man1/$program.1.gz" ] || { echo "not installed: $program.1.gz" >&2; exit 1; }
  [ -e "$prefix/share/bash-completion/completions/$program" ] ||
    { echo "not installed: the completion of $program" >&2; exit 1; }
done
check_usage "$prefix/bin/zorvel"
man -l "$prefix/share/man/man1/zorvel.1.gz" | grep -q 'zorvel-snapshot' || { echo "man -l failed" >&2; exit 1; }
man -l "$prefix/share/man/man1/zorvel-replay.1.gz" | grep -q 'ZORVEL_REPLAY_BUFFER' ||
  { echo "man -l zorvel-replay.1.gz failed" >&2; exit 1; }
# zorvel and zorvel-replay share one completion file (the completions test
# tries what they offer).
[ "$(readlink "$prefix/share/bash-completion/completions/zorvel-replay")" = zorvel ] ||
  { echo "the completion of zorvel-replay is not zorvel's" >&2; exit 1; }
"$prefix/bin/zorvel" -t > "$work/live.out" 2> /dev/null
grep -q '^PID 1$' "$work/live.out" || { echo "installed zorvel -t printed no tree" >&2; exit 1; }

status=0
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log 2>&1) || status=$?
if [ "$filter" = no-filter ]; then
  [ "$status" -ne 0 ] || { echo "cpack packaged a build without the system-call filter" >&2; exit 1; }
  grep -q 'libseccomp-dev' "$work/cpack.log" ||
    { cat "$work/cpack.log" >&2; echo "cpack's refusal does not name libseccomp-dev" >&2; exit 1; }
  ! ls "$work"/*.deb > /dev/null 2>&1 || { echo "cpack refused but left a package" >&2; exit 1; }
  echo "installed; cpack refuses a build without the system-call filter"
  exit 0
fi
[ "$status" -eq 0 ] || { cat "$work/cpack.log" >&2; exit 1; }
package=$(ls "$work"/zorvel_*.deb)
dpkg-deb --info "$package" > "$work/info"
grep -q 'Package: zorvel' "$work/info" && grep -q 'Section: utils' "$work/info" ||
  { cat "$work/info" >&2; exit 1; }
# libseccomp is linked as the system's shared library, so the package
# depends on it; the C++ runtime is linked in, and named in Built-Using.
depends=$(dpkg-deb --field "$package" Depends)
[[ $depends =~ (^|, )libseccomp2( |,|$) ]] || { echo "Depends does not name libseccomp2: $depends" >&2; exit 1; }
[[ ! $depends =~ libstdc\+\+ ]] || { echo "Depends names the C++ runtime: $depends" >&2; exit 1; }
built_using=$(dpkg-deb --field "$package" Built-Using)
[[ $built_using =~ ^gcc-[0-9]+\ \(=\ [^\)]+\)$ ]] ||
  { echo "Built-Using does not name the compiler's runtime: [$built_using]" >&2; exit 1; }
dpkg-deb --contents "$package" > "$work/contents"
for path in ./usr/bin/zorvel ./usr/bin/zorvel-replay ./usr/bin/zorvel-snapshot \
            ./usr/share/man/man1/zorvel.1.gz ./usr/share/doc/zorvel/copyright; do
  grep -q " $path\( -> .*\)\?\$" "$work/contents" || { echo "package lacks $path" >&2; exit 1; }
done
# The package's version is the programs'.
version=$(dpkg-deb --field "$package" Version)
[ "zorvel $version" = "$("$prefix/bin/zorvel" --version | head -n 1)" ] ||
  { echo "the package's version $version is not zorvel's" >&2; exit 1; }
dpkg-deb -x "$package" "$work/unpacked"
check_usage "$work/unpacked/usr/bin/zorvel"
echo "installed and packaged"
