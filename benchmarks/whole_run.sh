#!/usr/bin/env bash
# Times whole runs of `zorvel-replay -n -t` on the benchmark snapshots
# against `cat` writing the same output to the same kind of sink (a file),
# side by side in one hyperfine run per snapshot.
#   benchmarks/whole_run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: whole_run.sh BUILD_DIR [RUNS]}
runs=${2:-500}
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/write_benchmark_snapshots" "$work"

for name in chain wide random; do
  export ZORVEL_REPLAY_BUFFER="$work/$name.snap"
  "$build/zorvel-replay" -n -t > "$work/$name.out" 2>/dev/null
  echo "== $name: $(stat -c %s "$work/$name.out") bytes"
  hyperfine -N --warmup 20 --runs "$runs" --output "$work/sink" --style basic \
    --export-markdown "$work/$name.md" \
    -n zorvel "$build/zorvel-replay -n -t" \
    -n cat "cat $work/$name.out" 2>/dev/null | grep -E '±|faster'
  cat "$work/$name.md"
done
