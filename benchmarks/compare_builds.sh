#!/usr/bin/env bash
# Compares two builds of the programs, side by side in interleaved rounds:
# in every round each tool runs once, in a fresh random order, its output
# into a file on a tmpfs, and each build's figure is the median of its
# per-round ratios to the round's floor, with their minimum and maximum.
#   chain  `zorvel-replay -n -t` on the 1,000-deep chain, against `cat`
#          writing the same output
#   live   `zorvel -t -p` in a pid namespace of PROCESSES processes,
#          against benchmarks/minimal_proc_reader (needs root)
#   benchmarks/compare_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [PROCESSES]
# Both builds need the benchmarks and the tests' programs (a build with
# GoogleTest and Google Benchmark).
set -euo pipefail
old=$(cd "${1:?usage: compare_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [PROCESSES]}" && pwd)
new=$(cd "${2:?usage: compare_builds.sh OLD_BUILD NEW_BUILD [ROUNDS] [PROCESSES]}" && pwd)
rounds=${3:-21}
processes=${4:-5000}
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
live_rounds() {
  for round in $(seq -2 "$rounds"); do
    for tool in $(printf '%s\n' floor old new | shuf); do
      case $tool in
        floor) line=$("$new/time_run" "$work/sink" "$new/minimal_proc_reader") ;;
        *) build=${!tool}; line=$("$new/time_run" "$work/sink" "$build/zorvel" -t -p) ;;
      esac
      [ "$round" -le 0 ] || echo "live $round $tool $line" >> "$work/results"
    done
  done
}
chain_rounds
[ -z "${ZORVEL_COMPARE_CHAIN_ONLY:-}" ] || processes=0
if [ "$(id -u)" -eq 0 ] && [ "$processes" -gt 0 ]; then
  export -f live_rounds
  unshare --pid --fork --mount-proc bash -c '
    set -euo pipefail
    for i in $(seq $(('"$processes"' - 1))); do sleep 100000 & done
    live_rounds'
fi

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
