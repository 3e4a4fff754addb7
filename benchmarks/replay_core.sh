#!/usr/bin/env bash
# Times the core alone: the replay of recordings of 5,000, 20,000 and
# 200,000 processes (benchmarks/write_benchmark_recordings, the same bytes
# every time), with no option, with -p and with -t -p, each against `cat`
# of the same run's own output, everything pinned to one CPU. In every
# round each run happens once, all in a fresh random order, its output
# into a file on a tmpfs; each figure is the median of its per-round
# ratios, with their minimum and maximum.
#   benchmarks/replay_core.sh BUILD [ROUNDS]
#   benchmarks/replay_core.sh OLD_BUILD NEW_BUILD [ROUNDS]
# With two builds, each is timed against `cat` of its own output, and the
# last column is new / old. A build needs zorvel-replay and time_run; the
# recordings are written by the first build that has
# write_benchmark_recordings (the new one first). CPU is 0 unless
# ZORVEL_REPLAY_CPU names another.
set -euo pipefail
usage="usage: replay_core.sh BUILD [ROUNDS] | replay_core.sh OLD_BUILD NEW_BUILD [ROUNDS]"
builds=()
builds+=("$(cd "${1:?$usage}" && pwd)")
shift
if [ $# -gt 0 ] && [ -d "$1" ]; then
  builds+=("$(cd "$1" && pwd)")
  shift
fi
rounds=${1:-21}
cpu=${ZORVEL_REPLAY_CPU:-0}
labels=(new)
[ ${#builds[@]} -eq 1 ] || labels=(old new)
for build in "${builds[@]}"; do
  [ -x "$build/zorvel-replay" ] || { echo "$build has no zorvel-replay" >&2; exit 1; }
done
timer=""
writer=""
for ((k = ${#builds[@]} - 1; k >= 0; k--)); do
  [ -n "$timer" ] || [ ! -x "${builds[k]}/time_run" ] || timer=${builds[k]}/time_run
  [ -n "$writer" ] || [ ! -x "${builds[k]}/write_benchmark_recordings" ] ||
    writer=${builds[k]}/write_benchmark_recordings
done
if [ -z "$timer" ] || [ -z "$writer" ]; then
  echo "a build needs time_run and write_benchmark_recordings (the benchmarks)" >&2
  exit 1
fi
command -v shuf > /dev/null || { echo "needs shuf (coreutils)" >&2; exit 1; }

work=$(mktemp -d /dev/shm/zorvel-replay-core-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
scales=(5000 20000 200000)
cases=(listing p tp)
declare -A options=([listing]="" [p]="-p" [tp]="-t -p")
"$writer" "$work" "${scales[@]}"

# Each build's output of each case, which its `cat` writes again.
for k in "${!builds[@]}"; do
  for scale in "${scales[@]}"; do
    for c in "${cases[@]}"; do
      # shellcheck disable=SC2086  # the options are words
      "${builds[k]}/zorvel-replay" "$work/linux-$scale.snap" ${options[$c]} \
        > "$work/${labels[k]}-$scale-$c.out"
    done
  done
done

# One line a run: scale case tool round seconds (tool: a label, or
# cat-LABEL for `cat` of that build's output).
: > "$work/results"
runs=()
for scale in "${scales[@]}"; do
  for c in "${cases[@]}"; do
    for label in "${labels[@]}"; do
      runs+=("$scale $c $label" "$scale $c cat-$label")
    done
  done
done
for round in $(seq -2 "$rounds"); do  # rounds up to 0 warm up
  while read -r scale c tool; do
    case $tool in
      cat-*) line=$("$timer" -c "$cpu" "$work/sink" cat "$work/${tool#cat-}-$scale-$c.out") ;;
      *)
        k=0
        [ "$tool" = "${labels[0]}" ] || k=1
        # shellcheck disable=SC2086
        line=$("$timer" -c "$cpu" "$work/sink" "${builds[k]}/zorvel-replay" \
          "$work/linux-$scale.snap" ${options[$c]})
        ;;
    esac
    [ "$round" -le 0 ] || echo "$scale $c $tool $round ${line%% *}" >> "$work/results"
  done < <(printf '%s\n' "${runs[@]}" | shuf)
done

# The table: per recording and case, the output's size, each build's
# median time and its median ratio to its own `cat`, and new / old.
for scale in "${scales[@]}"; do
  for c in "${cases[@]}"; do
    echo "size $scale $c $(stat -c %s "$work/${labels[-1]}-$scale-$c.out")"
  done
done > "$work/sizes"
awk -v builds="${#builds[@]}" '
  # Sorts the numbers of a list into a[1..n]; returns n.
  function sorted(list, a,   n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n
  }
  function median(list,   a, n) {
    n = sorted(list, a)
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function stats(list,   a, n) {
    n = sorted(list, a)
    return sprintf("%.2f [%.2f, %.2f]", median(list), a[1], a[n])
  }
  function median_ms(list) { return sprintf("%.2f", 1000 * median(list)) }
  $1 == "size" { size[$2, $3] = $4; order[++n] = $2 " " $3; next }
  { t[$1, $2, $3, $4] = $5; if ($4 > last) last = $4 }
  END {
    name["listing"] = "no option"; name["p"] = "`-p`"; name["tp"] = "`-t -p`"
    if (builds == 2) {
      print "| processes | options | output bytes | cat (ms) | old (ms) | new (ms) | old / cat | new / cat | new / old |"
      print "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    } else {
      print "| processes | options | output bytes | cat (ms) | zorvel-replay (ms) | zorvel-replay / cat |"
      print "|---:|---|---:|---:|---:|---:|"
    }
    for (k = 1; k <= n; k++) {
      split(order[k], key, " "); s = key[1]; c = key[2]
      o = ""; w = ""; r = ""; co = ""; cw = ""; to = ""; tw = ""
      for (i = 1; i <= last; i++) {
        w = w " " t[s, c, "new", i] / t[s, c, "cat-new", i]
        tw = tw " " t[s, c, "new", i]; cw = cw " " t[s, c, "cat-new", i]
        if (builds == 2) {
          o = o " " t[s, c, "old", i] / t[s, c, "cat-old", i]
          r = r " " t[s, c, "new", i] / t[s, c, "old", i]
          to = to " " t[s, c, "old", i]
        }
      }
      if (builds == 2)
        printf "| %d | %s | %d | %s | %s | %s | %s | %s | %s |\n", s, name[c], size[s, c], median_ms(cw), median_ms(to), median_ms(tw), stats(o), stats(w), stats(r)
      else
        printf "| %d | %s | %d | %s | %s | %s |\n", s, name[c], size[s, c], median_ms(cw), median_ms(tw), stats(w)
    }
  }' "$work/sizes" "$work/results"
