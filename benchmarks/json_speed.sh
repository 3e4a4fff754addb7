#!/usr/bin/env bash
# Times `zorvel-replay --json -p` against `zorvel-replay -p` of the same
# recording, pinned to one CPU: the document against the listing it
# stands for. In every round each run happens once, in a fresh random
# order, its output into a file on a tmpfs; the figures are the medians
# of the per-round ratios json / listing, with their minimum and maximum,
# of the wall-clock time and of the CPU time (user and system), which
# other work on the machine disturbs less.
#   benchmarks/json_speed.sh BUILD [ROUNDS] [FILE]
# Without FILE it replays the 20,000-process recording of version 2 that
# BUILD's write_benchmark_recordings writes, whose document holds every
# key of a process. Any recording of version 2 may be given. CPU is 0
# unless ZORVEL_REPLAY_CPU names another.
set -euo pipefail
usage="usage: json_speed.sh BUILD [ROUNDS] [FILE]"
build=$(cd "${1:?$usage}" && pwd)
rounds=${2:-21}
cpu=${ZORVEL_REPLAY_CPU:-0}
for tool in zorvel-replay time_run write_benchmark_recordings; do
  [ -x "$build/$tool" ] || { echo "$build has no $tool (build the benchmarks)" >&2; exit 1; }
done
command -v shuf > /dev/null || { echo "needs shuf (coreutils)" >&2; exit 1; }
work=$(mktemp -d /dev/shm/zorvel-json-speed-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8
if [ $# -ge 3 ]; then
  file=$(realpath "$3")
else
  "$build/write_benchmark_recordings" "$work" 20000
  file=$work/linux-v2-20000.snap
fi
"$build/zorvel-replay" -p "$file" > "$work/listing.out"
"$build/zorvel-replay" --json -p "$file" > "$work/json.out"
echo "listing -p: $(wc -c < "$work/listing.out") bytes; --json -p: $(wc -c < "$work/json.out") bytes"

: > "$work/results"
for round in $(seq -2 "$rounds"); do  # rounds up to 0 warm up
  while read -r run; do
    if [ "$run" = json ]; then
      line=$("$build/time_run" -c "$cpu" "$work/sink" "$build/zorvel-replay" --json -p "$file")
    else
      line=$("$build/time_run" -c "$cpu" "$work/sink" "$build/zorvel-replay" -p "$file")
    fi
    read -r wall _ user system _ <<< "$line"
    [ "$round" -le 0 ] || echo "$run $round $wall $(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" >> "$work/results"
  done < <(printf '%s\n' json listing | shuf)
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
  { time[$1, $2] = $3; cpu[$1, $2] = $4; if ($2 > last) last = $2 }
  END {
    for (r = 1; r <= last; r++) {
      ratios = ratios " " time["json", r] / time["listing", r]
      cpu_ratios = cpu_ratios " " cpu["json", r] / cpu["listing", r]
      jsons = jsons " " time["json", r]
      listings = listings " " time["listing", r]
      json_cpus = json_cpus " " cpu["json", r]
      listing_cpus = listing_cpus " " cpu["listing", r]
    }
    n = sorted(ratios, a)
    m = sorted(cpu_ratios, c)
    printf "wall: --json -p %.4f s, -p %.4f s (medians of %d rounds)\n", median(jsons), median(listings), n
    printf "wall json / listing: median %.3f, min %.3f, max %.3f\n", median(ratios), a[1], a[n]
    printf "cpu: --json -p %.4f s, -p %.4f s\n", median(json_cpus), median(listing_cpus)
    printf "cpu json / listing: median %.3f, min %.3f, max %.3f\n", median(cpu_ratios), c[1], c[m]
  }' "$work/results"
