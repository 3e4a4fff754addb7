#!/usr/bin/env bash
# Counts what a live scan costs besides its elapsed time, in a pid
# namespace of PROCESSES sleepers: the page faults, context switches, CPU
# migrations and CPU time (task-clock) of `zorvel -t -p` of each build and
# of benchmarks/parallel_proc_reader, and the listing of /proc alone
# (`ls -f`, one getdents64 loop, no sort). Every round runs each case
# once, in a fresh random order, under `perf stat`; each figure is the
# median of the rounds. The CPUs are those the script may use (taskset).
# Needs root and perf.
#   benchmarks/scan_counters.sh READER_BUILD ROUNDS PROCESSES LABEL:DIR...
set -euo pipefail
usage="usage: scan_counters.sh READER_BUILD ROUNDS PROCESSES LABEL:DIR..."
reader=$(cd "${1:?$usage}" && pwd)
rounds=${2:?$usage}
processes=${3:?$usage}
shift 3
[ $# -gt 0 ] || { echo "$usage" >&2; exit 1; }
command -v perf > /dev/null || { echo "needs perf (apt-get install linux-perf)" >&2; exit 1; }
work=$(mktemp -d /dev/shm/zorvel-counters-XXXXXX)
trap 'rm -rf "$work"' EXIT
cases=("reader:$reader/parallel_proc_reader" "listing:ls -f /proc")
for entry in "$@"; do
  cases+=("${entry%%:*}:$(cd "${entry#*:}" && pwd)/zorvel -t -p")
done
printf '%s\n' "${cases[@]}" > "$work/cases"
export work rounds
unshare --pid --fork --mount-proc bash -c '
  set -euo pipefail
  for i in $(seq $(('"$processes"' - 1))); do sleep 100000 & done
  for round in $(seq 0 "$rounds"); do  # round 0 warms up
    while IFS= read -r one; do
      label=${one%%:*}
      # shellcheck disable=SC2086 # the command is words
      perf stat -x, -e task-clock,page-faults,context-switches,cpu-migrations \
        -o "$work/stat" ${one#*:} > /dev/null
      [ "$round" -gt 0 ] || continue
      awk -F, -v label="$label" "/^[0-9.]+,/ { printf \"%s %s %s\\n\", label, \$3, \$1 }" \
        "$work/stat" >> "$work/results"
    done < <(shuf "$work/cases")
  done'
echo "| case | task-clock (ms) | page-faults | context-switches | cpu-migrations |"
echo "|---|---:|---:|---:|---:|"
awk '
  { v[$1, $2] = v[$1, $2] " " $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  function median(list,   a, m, i, j, t) {
    m = split(list, a, " ")
    for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    for (k = 1; k <= n; k++) {
      c = order[k]
      printf "| %s | %.1f | %d | %d | %d |\n", c, median(v[c, "task-clock"]), median(v[c, "page-faults"]),
        median(v[c, "context-switches"]), median(v[c, "cpu-migrations"])
    }
  }' "$work/results"
