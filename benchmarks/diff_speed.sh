#!/usr/bin/env bash
# Times `zorvel-replay --diff OLD NEW` against one replay of NEW with
# -t -p, pinned to one CPU. In every round each run happens once, in a
# fresh random order, its output into a file on a tmpfs; the figure is the
# median of the per-round ratios diff / replay, with their minimum and
# maximum.
#   benchmarks/diff_speed.sh BUILD [ROUNDS] [OLD NEW]
# Without OLD and NEW it compares the two 20,000-process recordings of
# version 2 that BUILD's write_benchmark_recordings writes, one machine
# and the same an hour later, where about 700 processes started or ended
# and about 800 changed, and the tallies by state moved in 2,000 more.
# Any two recordings of version 2 made by zorvel-snapshot may be given.
# CPU is 0 unless ZORVEL_REPLAY_CPU names another.
set -euo pipefail
usage="usage: diff_speed.sh BUILD [ROUNDS] [OLD NEW]"
build=$(cd "${1:?$usage}" && pwd)
rounds=${2:-21}
cpu=${ZORVEL_REPLAY_CPU:-0}
for tool in zorvel-replay time_run write_benchmark_recordings; do
  [ -x "$build/$tool" ] || { echo "$build has no $tool (build the benchmarks)" >&2; exit 1; }
done
command -v shuf > /dev/null || { echo "needs shuf (coreutils)" >&2; exit 1; }
work=$(mktemp -d /dev/shm/zorvel-diff-speed-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
if [ $# -ge 4 ]; then
  old=$(realpath "$3")
  new=$(realpath "$4")
else
  "$build/write_benchmark_recordings" "$work" 20000
  old=$work/linux-v2-20000.snap
  new=$work/linux-v2-later-20000.snap
fi

# Both must run as they are timed: a failing --diff would time its
# refusal.
set +e
"$build/zorvel-replay" --diff "$old" "$new" > "$work/diff.out" 2> "$work/diff.err"
status=$?
set -e
if [ "$status" -gt 1 ]; then
  echo "--diff fails on these recordings:" >&2
  cat "$work/diff.err" >&2
  exit 1
fi
"$build/zorvel-replay" "$new" -t -p > "$work/replay.out"
echo "diff: $(wc -l < "$work/diff.out") rows, status $status; replay -t -p: $(wc -l < "$work/replay.out") lines"

: > "$work/results"
for round in $(seq -2 "$rounds"); do  # rounds up to 0 warm up
  while read -r run; do
    if [ "$run" = diff ]; then
      line=$("$build/time_run" -c "$cpu" -s "$status" "$work/sink" "$build/zorvel-replay" --diff \
        "$old" "$new")
    else
      line=$("$build/time_run" -c "$cpu" "$work/sink" "$build/zorvel-replay" "$new" -t -p)
    fi
    [ "$round" -le 0 ] || echo "$run $round ${line%% *}" >> "$work/results"
  done < <(printf '%s\n' diff replay | shuf)
done

awk '
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) {
      t = a[i]
      for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
      a[j + 1] = t
    }
    return n
  }
  function median(list,   a, n) {
    n = sorted(list, a)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { time[$1, $2] = $3; if ($2 > last) last = $2 }
  END {
    for (r = 1; r <= last; r++) {
      ratio = time["diff", r] / time["replay", r]
      ratios = ratios " " ratio
      diffs = diffs " " time["diff", r]
      replays = replays " " time["replay", r]
    }
    n = sorted(ratios, a)
    printf "diff %.4f s, replay -t -p %.4f s (medians of %d rounds)\n", median(diffs), median(replays), n
    printf "diff / replay: median %.3f, min %.3f, max %.3f\n", median(ratios), a[1], a[n]
  }' "$work/results"
