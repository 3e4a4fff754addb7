#!/usr/bin/env bash
# Times the recorder of several builds side by side in a pid namespace of
# its own holding PROCESSES processes (sleepers, each with a command line):
# in every round each build's `zorvel-snapshot -` runs once, in a fresh
# random order, into a file on a tmpfs; each figure is the median of the
# per-round ratios to the first build's time, with their minimum and
# maximum, and the recording's bytes a process.
# Needs root. The processes are started once, and ended with the
# namespace.
#   benchmarks/recorder_run.sh PROCESSES ROUNDS LABEL:BUILD_DIR...
set -euo pipefail
[ $# -ge 3 ] || { sed -n 2,10p "$0" >&2; exit 2; }
processes=$1
rounds=$2
shift 2
sink_dir=$(mktemp -d /dev/shm/zorvel-recorder-XXXXXX)
trap 'rm -rf "$sink_dir"' EXIT
export sink_dir rounds processes
export ZORVEL_BUILDS="$*"
unshare --pid --fork --mount-proc bash -c '
  set -euo pipefail
  read -r -a builds <<< "$ZORVEL_BUILDS"
  for i in $(seq $((processes - 1))); do sleep 100000 & done
  for round in $(seq 0 "$rounds"); do
    for one in $(printf "%s\n" "${builds[@]}" | shuf); do
      label=${one%%:*}
      dir=${one#*:}
      start=$(date +%s%N)
      "$dir/zorvel-snapshot" - > "$sink_dir/$label.snap"
      end=$(date +%s%N)
      [ "$round" -gt 0 ] && echo "$round $label $((end - start)) $(stat -c %s "$sink_dir/$label.snap")"
    done
  done > "$sink_dir/times"
  python3 - "$sink_dir/times" "$processes" "${builds[@]}" <<PY
import statistics, sys
times, processes, builds = sys.argv[1], int(sys.argv[2]), [b.split(":")[0] for b in sys.argv[3:]]
by = {}
size = {}
for line in open(times):
    r, label, ns, bytes_ = line.split()
    by.setdefault(int(r), {})[label] = int(ns)
    size[label] = int(bytes_)
first = builds[0]
for label in builds:
    ratios = [row[label] / row[first] for row in by.values()]
    ms = statistics.median(row[label] for row in by.values()) / 1e6
    print(f"{label}: median {ms:.1f} ms, / {first}: median {statistics.median(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f}), {size[label] / processes:.1f} bytes a process")
PY
'
