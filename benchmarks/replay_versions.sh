#!/usr/bin/env bash
# Times the replay of the same made-up machine (benchmarks/
# write_benchmark_recordings, 20,000 processes by default) recorded in
# version 1 and in version 2, which holds the command lines too, with
# -t -p, pinned to one CPU. In every round each version is replayed once,
# in a fresh random order, its output into a file on a tmpfs; the figure
# is the median of the per-round ratios version 2 / version 1, with their
# minimum and maximum. It also gives the bytes a process costs in each.
#   benchmarks/replay_versions.sh BUILD [ROUNDS] [COUNT]
# CPU is 0 unless ZORVEL_REPLAY_CPU names another.
set -euo pipefail
build=$(cd "${1:?usage: replay_versions.sh BUILD [ROUNDS] [COUNT]}" && pwd)
rounds=${2:-21}
count=${3:-20000}
cpu=${ZORVEL_REPLAY_CPU:-0}
for program in zorvel-replay time_run write_benchmark_recordings; do
  [ -x "$build/$program" ] || { echo "$build has no $program" >&2; exit 1; }
done
work=$(mktemp -d /dev/shm/zorvel-replay-versions-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
"$build/write_benchmark_recordings" "$work" "$count"
declare -A file=([1]="$work/linux-$count.snap" [2]="$work/linux-v2-$count.snap")
cmp -s <("$build/zorvel-replay" "${file[1]}" -t -p) <("$build/zorvel-replay" "${file[2]}" -t -p) ||
  { echo "the two versions do not replay alike" >&2; exit 1; }
ratios=()
for ((round = 0; round < rounds; round++)); do
  declare -A took=()
  for v in $(shuf -e 1 2); do
    took[$v]=$("$build/time_run" -c "$cpu" "$work/out" "$build/zorvel-replay" "${file[$v]}" -t -p |
      cut -d' ' -f1)
  done
  ratios+=("$(awk -v a="${took[2]}" -v b="${took[1]}" 'BEGIN { printf "%.4f", a / b }')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
median=$(sed -n "$(((rounds + 1) / 2))p" <<< "$sorted")
printf 'version 2 / version 1, -t -p, %d processes, %d rounds: median %s (min %s, max %s)\n' \
  "$count" "$rounds" "$median" "$(head -n 1 <<< "$sorted")" "$(tail -n 1 <<< "$sorted")"
for v in 1 2; do
  size=$(stat -c %s "${file[$v]}")
  awk -v v="$v" -v s="$size" -v n="$count" \
    'BEGIN { printf "version %s: %d bytes, %.1f bytes a process\n", v, s, s / n }'
done
