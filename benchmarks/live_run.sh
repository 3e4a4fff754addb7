#!/usr/bin/env bash
# Times the live run against the floor, side by side: in every round each
# tool runs once, in a fresh random order, its output into a file on a
# tmpfs; each tool's figure at a scale is the median of its per-round
# ratios to the floor, with their minimum and maximum. The tools:
#   floor     benchmarks/minimal_proc_reader: the files zorvel reads, one thread
#   8 threads benchmarks/parallel_proc_reader: the same files, 8 threads
#   zorvel    zorvel -t -p
#   2 CPUs    zorvel -t -p on CPUs 0 and 1, against
#   serial    zorvel -t -p on CPU 0 alone, which makes it scan with one worker
#   ps        ps -eLo pid,ppid,sid,stat,comm
#   pstree    pstree -p
# Scales: the machine as it is, then pid namespaces of their own (removed
# with everything in them afterwards): 225, 500, 5,000 and 20,000
# processes, 3,000 processes with one of 20,000 threads, 1,000 processes
# with 100,000 threads (kernel.pid_max is raised for it and restored).
# Needs root, and a build with the tests (zorvel_live_family).
#   benchmarks/live_run.sh BUILD_DIR [ROUNDS] [SCALE...]
# SCALE is one of machine 225 500 5000 20000 3000+20000 1000+100000 (all by
# default). Rounds are capped at 11 at 20,000 processes and at 5, after
# one warm-up round, at 100,000 threads.
set -euo pipefail
build=$(cd "${1:?usage: live_run.sh BUILD_DIR [ROUNDS] [SCALE...]}" && pwd)
rounds=${2:-21}
shift $(($# >= 2 ? 2 : 1))
scales=("$@")
[ ${#scales[@]} -gt 0 ] || scales=(machine 225 500 5000 20000 3000+20000 1000+100000)
for program in minimal_proc_reader parallel_proc_reader time_run zorvel zorvel_live_family; do
  [ -x "$build/$program" ] || { echo "build $program first (a build with the tests)" >&2; exit 1; }
done
for tool in ps pstree shuf; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install procps psmisc coreutils)" >&2; exit 1; }
done
sink_dir=$(mktemp -d /dev/shm/zorvel-live-XXXXXX)
old_pid_max=$(cat /proc/sys/kernel/pid_max)
old_map_count=$(cat /proc/sys/vm/max_map_count)
restore() {
  echo "$old_pid_max" > /proc/sys/kernel/pid_max
  echo "$old_map_count" > /proc/sys/vm/max_map_count
  rm -rf "$sink_dir"
}
trap restore EXIT
export LC_ALL=C.UTF-8

# Every round's times, one line a run: scale round tool seconds kib.
results="$sink_dir/results"
: > "$results"

run_rounds() {  # SCALE
  local tools=(floor parallel zorvel two_cpus serial ps pstree)
  local count=$rounds warm_up=-2
  case $1 in 20000) count=$((rounds < 11 ? rounds : 11)) ;; esac
  # pstree takes about a minute a run here, and ps eight seconds.
  case $1 in 1000+100000) count=$((rounds < 5 ? rounds : 5)); warm_up=0 ;; esac
  local processes threads
  processes=$(ps -e --no-headers | wc -l)
  threads=$(ps -eL --no-headers | wc -l)
  echo "# $1: $processes processes, $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for round in $(seq "$warm_up" "$count"); do  # rounds up to 0 warm up
    for tool in $(printf '%s\n' "${tools[@]}" | shuf); do
      local line
      case $tool in
        floor) line=$("$build/time_run" "$sink_dir/out" "$build/minimal_proc_reader") ;;
        parallel) line=$("$build/time_run" "$sink_dir/out" "$build/parallel_proc_reader") ;;
        zorvel) line=$("$build/time_run" "$sink_dir/out" "$build/zorvel" -t -p) ;;
        two_cpus) line=$("$build/time_run" -c 0,1 "$sink_dir/out" "$build/zorvel" -t -p) ;;
        serial) line=$("$build/time_run" -c 0 "$sink_dir/out" "$build/zorvel" -t -p) ;;
        ps) line=$("$build/time_run" "$sink_dir/out" ps -eLo pid,ppid,sid,stat,comm) ;;
        pstree) line=$("$build/time_run" "$sink_dir/out" pstree -p) ;;
      esac
      [ "$round" -gt 0 ] && echo "$1 $round $tool $line" >> "$results"
    done
  done
  echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
}

in_namespace() {  # SCALE PROCESSES THREADS
  export -f run_rounds
  export build rounds sink_dir results
  rm -f "$sink_dir/ready"
  unshare --pid --fork --mount-proc bash -c '
    set -euo pipefail
    sleepers=$(('"$2"' - 1 - ('"$3"' > 0 ? 1 : 0)))
    for i in $(seq "$sleepers"); do sleep 100000 & done
    if [ '"$3"' -gt 0 ]; then
      "$build/zorvel_live_family" threads '"$3"' > "$sink_dir/ready" &
      family=$!
      while [ ! -s "$sink_dir/ready" ]; do
        kill -0 "$family" 2>/dev/null || { echo "the threads could not all start" >&2; exit 1; }
        sleep 0.05
      done
    fi
    run_rounds '"$1"''
}

for scale in "${scales[@]}"; do
  case $scale in
    machine) run_rounds machine ;;
    1000+100000)
      [ "$old_pid_max" -ge 262144 ] || echo 262144 > /proc/sys/kernel/pid_max
      # Each thread's stack is two mappings.
      [ "$old_map_count" -ge 262144 ] || echo 262144 > /proc/sys/vm/max_map_count
      in_namespace "$scale" 1000 100000
      echo "$old_pid_max" > /proc/sys/kernel/pid_max
      echo "$old_map_count" > /proc/sys/vm/max_map_count ;;
    *+*) in_namespace "$scale" "${scale%+*}" "${scale#*+}" ;;
    *) in_namespace "$scale" "$scale" 0 ;;
  esac
done

# One row a scale: the floor's median time, then each tool's median ratio
# to the floor [min, max], zorvel's to the 8-thread reader, and 2 CPUs to
# serial; then the median peak RSS of zorvel and the floor.
awk '
  function sorted_stats(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    return sprintf("%.2f [%.2f, %.2f]", med, a[1], a[n])
  }
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { t[$1, $2, $3] = $4; rss[$1, $3] = rss[$1, $3] " " $5; if (!($1 in seen)) { seen[$1] = 1; order[++scales] = $1 }
    if ($2 > last[$1]) last[$1] = $2 }
  END {
    print "| scale | rounds | floor | zorvel -t -p | 8-thread reader | zorvel / 8 threads | ps -eLo | pstree -p | 2 CPUs / serial | RSS zorvel, floor (KiB) |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (k = 1; k <= scales; k++) {
      s = order[k]; floor_times = ""; delete r
      for (i = 1; i <= last[s]; i++) {
        f = t[s, i, "floor"]; floor_times = floor_times " " f
        r["zorvel"] = r["zorvel"] " " t[s, i, "zorvel"] / f
        r["parallel"] = r["parallel"] " " t[s, i, "parallel"] / f
        r["z_p"] = r["z_p"] " " t[s, i, "zorvel"] / t[s, i, "parallel"]
        r["ps"] = r["ps"] " " t[s, i, "ps"] / f
        r["pstree"] = r["pstree"] " " t[s, i, "pstree"] / f
        r["two"] = r["two"] " " t[s, i, "two_cpus"] / t[s, i, "serial"]
      }
      printf "| %s | %d | %.2f ms | %s | %s | %s | %s | %s | %s | %d, %d |\n", s, last[s],
        median(floor_times) * 1000, sorted_stats(r["zorvel"]), sorted_stats(r["parallel"]),
        sorted_stats(r["z_p"]), sorted_stats(r["ps"]), sorted_stats(r["pstree"]),
        sorted_stats(r["two"]), median(rss[s, "zorvel"]), median(rss[s, "floor"])
    }
  }' "$results"
