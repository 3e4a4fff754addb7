#!/usr/bin/env bash
# Times what a selection saves, in a pid namespace of its own of N
# processes (removed with everything in it afterwards), one of them a
# shell with four children: a subtree of 5. In every round each case runs
# once, in a fresh random order, its output into a file on a tmpfs; each
# figure is the median of its per-round ratios, with their minimum and
# maximum. The cases:
#   tree      zorvel -t
#   subtree   zorvel -t PID, PID the subtree's shell
#   stats     zorvel -t 4194303, a pid that no process has: the pass over
#             every process's stat alone, which a selection always pays,
#             and nothing else read (its status is 1)
#   paths     zorvel -p
#   arguments zorvel -a: every process's command line besides
#   json      zorvel --json -p: the paths' run written as a JSON document
# Needs root, unshare and shuf.
#   benchmarks/subtree_speed.sh BUILD_DIR [ROUNDS] [PROCESSES]
# ROUNDS is 21 and PROCESSES 20000 by default. kernel.pid_max is left as
# it is: it must allow PROCESSES besides the machine's own.
set -euo pipefail
build=$(cd "${1:?usage: subtree_speed.sh BUILD_DIR [ROUNDS] [PROCESSES]}" && pwd)
rounds=${2:-21}
processes=${3:-20000}
for program in zorvel time_run; do
  [ -x "$build/$program" ] || { echo "build $program first" >&2; exit 1; }
done
for tool in unshare shuf; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install util-linux coreutils)" >&2; exit 1; }
done
sink_dir=$(mktemp -d /dev/shm/zorvel-subtree-XXXXXX)
trap 'rm -rf "$sink_dir"' EXIT
export LC_ALL=C.UTF-8 build rounds processes sink_dir

# Every round's times, one line a run: round case seconds kib user system.
unshare --pid --fork --mount-proc bash -c '
  set -euo pipefail
  # The namespace holds this shell, the subtree of 5 and the sleepers.
  for i in $(seq $((processes - 6))); do sleep 100000 & done
  bash -c "for i in 1 2 3 4; do sleep 100000 & done; wait" &
  subtree=$!
  until [ "$("$build/zorvel" -t "$subtree" | grep -c "PID=" || true)" = 4 ]; do
    sleep 0.1
  done
  echo "# $(ls -d /proc/[0-9]* | wc -l) processes; load $(cut -d" " -f1-3 /proc/loadavg)" >&2
  time_case() {
    local out=$sink_dir/out
    case $1 in
      tree) "$build/time_run" "$out" "$build/zorvel" -t ;;
      subtree) "$build/time_run" "$out" "$build/zorvel" -t "$subtree" ;;
      stats) "$build/time_run" -s 1 "$out" "$build/zorvel" -t 4194303 2>/dev/null ;;
      paths) "$build/time_run" "$out" "$build/zorvel" -p ;;
      arguments) "$build/time_run" "$out" "$build/zorvel" -a ;;
      json) "$build/time_run" "$out" "$build/zorvel" --json -p ;;
    esac
  }
  for round in $(seq -2 "$rounds"); do  # rounds up to 0 warm up
    for one in $(printf "%s\n" tree subtree stats paths arguments json | shuf); do
      line=$(time_case "$one")
      [ "$round" -gt 0 ] && echo "$round $one $line" >> "$sink_dir/results"
    done
  done
  echo "# load after: $(cut -d" " -f1-3 /proc/loadavg)" >&2
'

awk -v processes="$processes" '
  function sort_list(list, a,   n, i, j, x) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return n
  }
  function median(list,   n, a) {
    n = sort_list(list, a)
    if (n == 0) return 0
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function stats(list,   n, a) {
    n = sort_list(list, a)
    if (n == 0) return "-"
    return sprintf("%.2f [%.2f, %.2f]", median(list), a[1], a[n])
  }
  function ratios(a, b,   i, list) {
    list = ""
    for (i = 1; i <= last; i++)
      if ((i, a) in t && (i, b) in t && t[i, b] > 0) list = list " " t[i, a] / t[i, b]
    return list
  }
  function times(c,   i, list) {
    list = ""
    for (i = 1; i <= last; i++) if ((i, c) in t) list = list " " t[i, c]
    return list
  }
  { t[$1, $2] = $3; if ($1 > last) last = $1 }
  END {
    printf "\n%d processes, %d rounds: median per-round ratios [min, max]\n\n", processes, last
    print "| ratio | figure | target |"
    print "|---|---:|---:|"
    printf "| zorvel -t PID (a subtree of 5) / zorvel -t | %s | at most 0.90 |\n", stats(ratios("subtree", "tree"))
    printf "| zorvel -t 4194303 (the pass over the stats alone) / zorvel -t | %s | |\n", stats(ratios("stats", "tree"))
    printf "| zorvel -t PID / zorvel -t 4194303 | %s | |\n", stats(ratios("subtree", "stats"))
    printf "| zorvel -a / zorvel -p | %s | at most 1.50 |\n", stats(ratios("arguments", "paths"))
    printf "| zorvel --json -p / zorvel -p | %s | at most 1.10 |\n", stats(ratios("json", "paths"))
    print "\nMedian times\n"
    print "| case | elapsed |"
    print "|---|---:|"
    split("tree subtree stats paths arguments json", names, " ")
    for (c = 1; c <= 6; c++) printf "| %s | %.1f ms |\n", names[c], median(times(names[c])) * 1000
  }' "$sink_dir/results"
