#!/usr/bin/env bash
# Times the replay with its tree of a recording whose pids are crafted to
# collide in a hash of ids against the replay of one whose pids are drawn
# at random, the two alike in everything else (write_benchmark_recordings
# --pids, 200,000 processes unless COUNT says otherwise). Every round runs
# each once, in a fresh random order, pinned to one CPU, its output into a
# file on a tmpfs; the figures are the medians of the times and of the
# per-round ratios colliding / random, with their minimum and maximum.
#   benchmarks/crafted_pids.sh BUILD [ROUNDS] [COUNT]
# CPU is 0 unless ZORVEL_REPLAY_CPU names another.
set -euo pipefail
build=$(cd "${1:?usage: crafted_pids.sh BUILD [ROUNDS] [COUNT]}" && pwd)
rounds=${2:-11}
count=${3:-200000}
cpu=${ZORVEL_REPLAY_CPU:-0}
for program in zorvel-replay time_run write_benchmark_recordings; do
  [ -x "$build/$program" ] || { echo "$build has no $program (the benchmarks)" >&2; exit 1; }
done
command -v shuf > /dev/null || { echo "needs shuf (coreutils)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/zorvel-crafted-pids-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
"$build/write_benchmark_recordings" --pids "$work" "$count"
: > "$work/results"
for round in $(seq -1 "$rounds"); do  # rounds up to 0 warm up
  for kind in $(printf '%s\n' colliding random | shuf); do
    line=$("$build/time_run" -c "$cpu" "$work/sink" "$build/zorvel-replay" \
      "$work/$kind-$count.snap" -t)
    [ "$round" -le 0 ] || echo "$kind $round ${line%% *}" >> "$work/results"
  done
done
awk -v count="$count" '
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n
  }
  function median(list,   a, n) {
    n = sorted(list, a)
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { t[$1, $2] = $3; if ($2 > last) last = $2 }
  END {
    for (i = 1; i <= last; i++) {
      c = c " " t["colliding", i]; r = r " " t["random", i]; q = q " " t["colliding", i] / t["random", i]
    }
    n = sorted(q, a)
    print "| processes | colliding (ms) | random (ms) | colliding / random |"
    print "|---:|---:|---:|---:|"
    printf "| %d | %.1f | %.1f | %.2f [%.2f, %.2f] |\n", count, 1000 * median(c), 1000 * median(r), median(q), a[1], a[n]
  }' "$work/results"
