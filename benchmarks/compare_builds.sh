#!/usr/bin/env bash
# Compares two builds of the programs, side by side in interleaved rounds:
# in every round each case runs once, in a fresh random order, its output
# into a file on a tmpfs, and each build's figure is the median of its
# per-round ratios, with their minimum and maximum.
#   chain  `zorvel-replay -n -t` on the 1,000-deep chain, against `cat`
#          writing the same output
#   core   benchmarks/replay_core.sh: the replay of 5,000, 20,000 and
#          200,000 processes with no option, -p and -t -p, against `cat`
#          of each run's own output, on one CPU
#   live   the live cases of benchmarks/live_run.sh at each SCALE (5000
#          by default; needs root): `zorvel -t -p` of both builds and the
#          reference readers on 1, 2, 4, 8 and all CPUs, and the floor,
#          benchmarks/minimal_proc_reader, all of NEW_BUILD
#   benchmarks/compare_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [SCALE...]
# SCALE is as live_run.sh reads it (5000, 20000, 3000+20000, ...); with
# ZORVEL_COMPARE_CHAIN_ONLY set, only the chain is compared. Both builds
# need the benchmarks and the tests' programs (a build with GoogleTest and
# Google Benchmark).
set -euo pipefail
usage="usage: compare_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [SCALE...]"
old=$(cd "${1:?$usage}" && pwd)
new=$(cd "${2:?$usage}" && pwd)
rounds=${3:-21}
shift $(($# >= 3 ? 3 : 2))
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(5000)
work=$(mktemp -d /dev/shm/zorvel-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8 rounds work old new
"$new/write_benchmark_snapshots" "$work" > /dev/null
"$new/zorvel-replay" "$work/chain.snap" -n -t > "$work/chain.out" 2> /dev/null

# Every run's time, one line a run: scale round tool seconds.
: > "$work/results"
chain_rounds() {
  for round in $(seq -2 "$rounds"); do  # rounds up to 0 warm up
    for tool in $(printf '%s\n' floor old new | shuf); do
      case $tool in
        floor) line=$("$new/time_run" "$work/sink" cat "$work/chain.out") ;;
        *) build=${!tool}; line=$("$new/time_run" "$work/sink" "$build/zorvel-replay" "$work/chain.snap" -n -t) ;;
      esac
      [ "$round" -le 0 ] || echo "chain $round $tool $line" >> "$work/results"
    done
  done
}
chain_rounds

awk '
  function stats(list,   n, a, i, j, t, med) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    return sprintf("%.3f [%.3f, %.3f]", med, a[1], a[n])
  }
  { t[$1, $2, $3] = $4; if ($2 > last[$1]) last[$1] = $2; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  END {
    print "| run | rounds | old / floor | new / floor | new / old |"
    print "|---|---:|---:|---:|---:|"
    for (k = 1; k <= n; k++) {
      s = order[k]; o = ""; w = ""; r = ""
      for (i = 1; i <= last[s]; i++) {
        o = o " " t[s, i, "old"] / t[s, i, "floor"]
        w = w " " t[s, i, "new"] / t[s, i, "floor"]
        r = r " " t[s, i, "new"] / t[s, i, "old"]
      }
      printf "| %s | %d | %s | %s | %s |\n", s, last[s], stats(o), stats(w), stats(r)
    }
  }' "$work/results"

if [ -z "${ZORVEL_COMPARE_CHAIN_ONLY:-}" ]; then
  "$(dirname "$0")/replay_core.sh" "$old" "$new" "$rounds"
  if [ "$(id -u)" -ne 0 ]; then
    echo "the live cases need root: left out" >&2
  else
    ZORVEL_LIVE_BUILDS="old:$old new:$new" ZORVEL_LIVE_OTHERS=0 \
      "$(dirname "$0")/live_run.sh" "$new" "$rounds" "${scales[@]}"
  fi
fi
