#!/usr/bin/env bash
# clang-tidy (with .clang-tidy) and cppcheck over the program's own code;
# any finding fails.
#   tests/static_checks.sh BUILD_DIR   (a build with compile_commands.json)
set -euo pipefail
build=${1:?usage: static_checks.sh BUILD_DIR}
cd "$(dirname "$0")/.."
sources=$(git ls-files 'driver/*.cpp' 'snapshot/*.cpp' 'report/*.cpp' 'platform/*.cpp' 'layers/*.cpp' 'recorder/*.cpp')
echo "+ clang-tidy"
clang-tidy -p "$build" --quiet $sources
echo "+ cppcheck"
# useStlAlgorithm only suggests a style; plain loops are kept.
cppcheck --enable=warning,style,performance,portability --inline-suppr --error-exitcode=1 \
  --suppress=useStlAlgorithm --std=c++20 --quiet -I . driver snapshot report platform layers recorder
echo "static checks clean"
